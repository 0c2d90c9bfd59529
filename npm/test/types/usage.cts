// The same launcher from a CommonJS main process.
import handover = require('handover');

export async function installUpdate(newAsar: string): Promise<void> {
  const check = await handover.canSwapAsar();
  if (!check.ok) throw new Error(`${check.reason}: ${check.detail}`);
  const error: handover.HandoverError | undefined = undefined;
  await handover.quitAndHandover({ newAsar, quit: 'quit' });
  // @ts-expect-error: there is no default export
  handover.default;
  void error;
}
