'use strict';
// Shared by the launcher's tests: scratch folders, Windows paths over Wine's
// Z: drive, executables carrying a fuse wire, read-only folders, stand-ins
// for a child process and for Electron's app (which quits, or vetoes).

const fs = require('fs');
const os = require('os');
const path = require('path');
const { EventEmitter } = require('events');
const { execFileSync } = require('child_process');
const { SENTINEL } = require('../lib/handover/fuse-wire.js');
const { createWine } = require('../testing.js');

// Undo steps of a test, run last first once it ends: a folder made read-only
// is made writable again before the scratch folder around it is removed.
const undoStacks = new WeakMap();
function onEnd(t, undo) {
  let stack = undoStacks.get(t);
  if (!stack) {
    stack = [];
    undoStacks.set(t, stack);
    t.after(() => {
      while (stack.length > 0) stack.pop()();
    });
  }
  stack.push(undo);
}

// A fresh folder, removed after the test.
function scratch(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'handover-npm-'));
  onEnd(t, () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function write(file, content = '') {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, content);
  return file;
}

// A FIFO at `file` (made with mkfifo). Once the test ends, a reader still
// blocked on it (code that opened it without O_NONBLOCK) is let go: a writer
// opens it and closes it at once, so that the test's process can exit.
function makeFifo(t, file) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  execFileSync('mkfifo', [file]);
  onEnd(t, () => {
    try {
      fs.closeSync(fs.openSync(file, fs.constants.O_WRONLY | fs.constants.O_NONBLOCK));
    } catch {
      // ENXIO: no reader waits on it.
    }
  });
  return file;
}

// Wine's Z: drive is the Linux root: "/tmp/a b" is "Z:\tmp\a b"; the file
// system as a Windows program under Wine sees it reaches the Linux path
// behind every Z:\ path. The launcher, told that it runs on Windows, then
// works on real files. The testing entry ships both.
const wine = createWine();
const winPath = wine.windowsPath;
const wineFs = wine.fs;

// An executable-like file: "MZ" and filler, then the sentinel and a fuse
// wire of version 1 with the given fuse bytes ('0', '1', 'r'), then more
// filler.
function fuseExecutable(file, fuses, { before = 4096, after = 4096 } = {}) {
  const wire = Buffer.concat([SENTINEL, Buffer.from([1, fuses.length]), Buffer.from(fuses, 'latin1')]);
  const head = Buffer.alloc(before, 0x90);
  head.write('MZ', 'latin1');
  return write(file, Buffer.concat([head, wire, Buffer.alloc(after, 0x90)]));
}

// The fuses of an Electron build: the asar integrity fuse (index 4) as given.
function electronFuses(integrity) {
  return `0101${integrity}100`;
}

// Makes `dir` unwritable for this process, for real: permissions for an
// ordinary user; for root, whom permissions do not stop, the immutable
// attribute. Skips the test where neither can be had.
function makeReadOnly(t, dir) {
  if (process.getuid() !== 0) {
    fs.chmodSync(dir, 0o555);
    onEnd(t, () => fs.chmodSync(dir, 0o755));
    return true;
  }
  try {
    execFileSync('chattr', ['+i', dir], { stdio: 'ignore' });
  } catch {
    t.skip('no read-only folder can be made here (root, and chattr +i is refused)');
    return false;
  }
  onEnd(t, () => execFileSync('chattr', ['-i', dir], { stdio: 'ignore' }));
  return true;
}

// A packaged Windows app over Wine's Z: drive, in a scratch folder:
//   My App/My App.exe            with the given fuses, or none
//   My App/resources/app.asar    "old"
//   My App/resources/app-update.asar   "new", the downloaded archive
//   My App/resources/handover.exe      unless `helper` is false
//   state/                             the launcher's state folder (`stateDir`)
// and the package (handover/testing) told it runs there, as pid 4242;
// `seams` adds or overrides what it is made with (spawn, app, ...).
// `win(p)` gives the Windows path of a path in the app's folder.
function windowsApp(t, { fuses = null, helper = true, ...seams } = {}) {
  const { createHandover } = require('../testing.js');
  const dir = scratch(t);
  const appDir = path.join(dir, 'My App');
  const exe = path.join(appDir, 'My App.exe');
  const resources = path.join(appDir, 'resources');
  if (fuses === null) write(exe, 'MZ no fuses here');
  else fuseExecutable(exe, fuses);
  write(path.join(resources, 'app.asar'), 'old');
  write(path.join(resources, 'app-update.asar'), 'new');
  if (helper) write(path.join(resources, 'handover.exe'), 'MZ');
  const stateDir = path.join(dir, 'state');
  const launcher = createHandover({
    platform: 'win32',
    env: {},
    fs: wineFs,
    paths: { resourcesPath: winPath(resources), execPath: winPath(exe), packageDir: winPath(path.join(dir, 'no-package')) },
    pid: 4242,
    stateDir: winPath(stateDir),
    ...seams,
  });
  return {
    dir,
    resources,
    stateDir,
    launcher,
    win: (p) => winPath(path.join(appDir, p)),
    newAsar: winPath(path.join(resources, 'app-update.asar')),
  };
}

// A stand-in for the ChildProcess that spawn returns: emits 'spawn' or
// 'error' on the next tick, and counts unref() calls.
function fakeChild({ pid = 4321, error = null } = {}) {
  const child = new EventEmitter();
  child.pid = error ? undefined : pid;
  child.unrefCalls = 0;
  child.unref = () => {
    child.unrefCalls += 1;
  };
  process.nextTick(() => (error ? child.emit('error', error) : child.emit('spawn')));
  return child;
}

// A spawn that records its calls and answers with fakeChild(behaviour);
// behaviour.onCall, if given, runs at each call.
function recordingSpawn(behaviour = {}) {
  const calls = [];
  const spawn = (file, args, options) => {
    if (behaviour.onCall) behaviour.onCall();
    const child = fakeChild(behaviour);
    calls.push({ file, args, options, child });
    return child;
  };
  spawn.calls = calls;
  return spawn;
}

// An event as Electron's app emits one.
function appEvent() {
  return {
    defaultPrevented: false,
    preventDefault() {
      this.defaultPrevented = true;
    },
  };
}

// A stand-in for Electron's app that records what was called, in order, and
// quits as Electron does: quit() emits 'before-quit' (a handler may prevent
// it), then, once the windows have closed (a turn of the event loop later),
// 'will-quit'; unless that is prevented, the app ends ("ended"). With
// `windowsVeto`, a window's beforeunload keeps the app open: no 'will-quit'
// comes, and nothing says so.
function recordingApp({ windowsVeto = false, isPackaged } = {}) {
  const app = new EventEmitter();
  const calls = [];
  app.calls = calls;
  if (isPackaged !== undefined) app.isPackaged = isPackaged;
  app.quit = () => {
    calls.push('quit');
    const beforeQuit = appEvent();
    app.emit('before-quit', beforeQuit);
    if (beforeQuit.defaultPrevented || windowsVeto) return;
    setImmediate(() => {
      const willQuit = appEvent();
      app.emit('will-quit', willQuit);
      if (!willQuit.defaultPrevented) calls.push('ended');
    });
  };
  app.exit = (code) => calls.push(`exit ${code}`);
  app.relaunch = (options) => calls.push(options === undefined ? 'relaunch' : `relaunch ${JSON.stringify(options)}`);
  return app;
}

// A clock whose time moves only when the test says so: timers fire in
// advance(ms).
function manualClock(start = Date.parse('2026-03-01T12:00:00Z')) {
  let now = start;
  let nextId = 1;
  const timers = new Map();
  return {
    now: () => now,
    setTimeout(callback, ms) {
      const id = nextId++;
      timers.set(id, { at: now + ms, callback });
      return id;
    },
    clearTimeout(id) {
      timers.delete(id);
    },
    pending: () => timers.size,
    advance(ms) {
      now += ms;
      for (const [id, timer] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
        if (timer.at > now) continue;
        timers.delete(id);
        timer.callback();
      }
    },
  };
}

function systemError(code, message) {
  const error = new Error(`${code}: ${message}`);
  error.code = code;
  return error;
}

module.exports = {
  onEnd,
  scratch,
  write,
  winPath,
  wineFs,
  fuseExecutable,
  electronFuses,
  makeReadOnly,
  windowsApp,
  recordingSpawn,
  recordingApp,
  manualClock,
  systemError,
  makeFifo,
};
