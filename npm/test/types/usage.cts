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

export async function checkAndDownload(stateDir: string): Promise<string | null> {
  const update = await handover.checkForUpdate({ url: 'https://updates.example.com/stable.json', publicKeys: ['ed25519:x'], appId: 'a', stateDir });
  if (update === null) return null;
  const downloaded: handover.DownloadedUpdate = await handover.downloadUpdate(update, { dir: stateDir });
  const error = new handover.HandoverError('ERR_HANDOVER_CHECKSUM', 'example');
  const chunked = await handover.downloadUpdate(update, {
    installedAsar: '/opt/app/resources/app.asar',
    differential: true,
    onProgress: ({ transferred, total, reused }) => void (transferred + total + reused),
  });
  const saved: number = chunked.differential === null ? 0 : chunked.differential.reusedBytes;
  const index: string | undefined = update.archive.chunks?.url;
  // @ts-expect-error differential is true or false
  await handover.downloadUpdate(update, { differential: 'yes' });
  // @ts-expect-error figures may be null (a whole download)
  void chunked.differential.fetchedBytes;
  return `${downloaded.path} ${error.code} ${saved} ${index}`;
}

export async function whichWay(update: handover.Update): Promise<string> {
  const lines: string[] = [];
  const result = await handover.downloadUpdate(update, { idleTimeoutMs: 30000, logger: { warn: (line) => lines.push(line) } });
  const way: 'delta' | 'ranges' | 'compressed' | 'whole' | 'cached' = result.way;
  const from: string | undefined = update.archive.deltas?.[0]?.from.sha512;
  const zstdMissing = result.reasons.some(({ reason }) => reason === 'no-zstd' || reason === 'no-delta-from-installed');
  // @ts-expect-error the unpacked tar never comes by a delta
  const tarByDelta: handover.DownloadedUpdate['unpackedWay'] = 'delta';
  const why = result.reasons.map(({ file, way: left, reason, message }) => `${file} ${left} ${reason} ${message}`);
  const tarWay: handover.DownloadWay | null = result.unpackedWay;
  const packedTar: string | undefined = update.unpacked?.compressed?.url;
  // @ts-expect-error the whole way is never left
  const left: handover.DownloadWayLeft = { file: 'archive', way: 'whole', reason: 'transport', message: '' };
  // @ts-expect-error idleTimeoutMs is a number of milliseconds
  await handover.downloadUpdate(update, { idleTimeoutMs: '60s' });
  // @ts-expect-error a logger's levels are functions
  await handover.downloadUpdate(update, { logger: { info: true } });
  await handover.downloadUpdate(update, { onProgress: ({ reused }) => void reused.toFixed() });
  return `${way} ${why.join()} ${tarWay} ${packedTar} ${left.reason} ${lines.length} ${from} ${zstdMissing} ${tarByDelta}`;
}

export function automatic(): handover.AutoUpdater {
  const updater = handover.createAutoUpdater({ url: 'https://updates.example.com/stable.json', publicKeys: ['ed25519:x'], appId: 'a' });
  updater.on('update-downloaded', (downloaded: handover.DownloadedUpdate) => void downloaded.path);
  // @ts-expect-error: autoDownload is a boolean
  handover.createAutoUpdater({ url: 'https://x', publicKeys: ['ed25519:x'], appId: 'a', autoDownload: 1 });
  return updater;
}
