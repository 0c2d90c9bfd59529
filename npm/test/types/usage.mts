// How an Electron main process written as an ES module uses the launcher:
// compiled with tsc --noEmit by the tests. Each @ts-expect-error is a misuse
// the types must catch.
import { canSwapAsar, helperPath, quitAndHandover, startHandover } from 'handover';
import type { HandoverError, HandoverErrorCode, SwapCheck, SwapRefusalReason } from 'handover';

export async function installUpdate(newAsar: string): Promise<string> {
  const helper: string | null = helperPath();
  const check: SwapCheck = await canSwapAsar({ oldAsar: '/opt/app/resources/app.asar' });
  if (!check.ok) {
    const reason: SwapRefusalReason = check.reason;
    if (reason === 'asar-integrity-fuse' || reason === 'resources-not-writable') return check.detail;
    // @ts-expect-error: not a reason the launcher gives
    if (reason === 'read-only') return check.detail;
    return reason;
  }
  // @ts-expect-error: only a refusal has a reason
  check.reason;

  try {
    const pid: number = await startHandover({ newAsar, pid: 42, helperPath: helper ?? undefined });
    await quitAndHandover({ newAsar, quit: 'exit' });
    return String(pid);
  } catch (error) {
    const code: HandoverErrorCode = (error as HandoverError).code;
    return code;
  }
}

export async function misuses(newAsar: string): Promise<void> {
  // @ts-expect-error: newAsar is required
  await startHandover({});
  // @ts-expect-error: pid is a number
  await startHandover({ newAsar, pid: '42' });
  // @ts-expect-error: quit is 'quit' or 'exit'
  await quitAndHandover({ newAsar, quit: 'close' });
  // @ts-expect-error: quitAndHandover needs its options
  await quitAndHandover();
  // @ts-expect-error: canSwapAsar gives a promise
  canSwapAsar().ok;
}
