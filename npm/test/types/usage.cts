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

export function automatic(): handover.AutoUpdater {
  const updater = handover.createAutoUpdater({ url: 'https://updates.example.com/stable.json', publicKeys: ['ed25519:x'], appId: 'a' });
  updater.on('update-downloaded', (downloaded: handover.DownloadedUpdate) => void downloaded.path);
  // @ts-expect-error: autoDownload is a boolean
  handover.createAutoUpdater({ url: 'https://x', publicKeys: ['ed25519:x'], appId: 'a', autoDownload: 1 });
  return updater;
}
