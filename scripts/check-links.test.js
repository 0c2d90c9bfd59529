'use strict';
// The link check, run as scripts/test runs it, over small repositories made
// for each case: a sound one passes, and each kind of broken link fails with
// its file, line and what is missing.
const test = require('node:test');
const assert = require('node:assert/strict');
const childProcess = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');
const { slug } = require('./check-links.js');

const checker = path.join(__dirname, 'check-links.js');

// A repository whose pages are `pages` ({ 'docs/a.md': text }), with an
// npm/package.json that ships lib/.
function repository(t, pages) {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'check-links-'));
  t.after(() => fs.rmSync(root, { recursive: true, force: true }));
  const files = {
    'npm/package.json': JSON.stringify({ name: 'x', files: ['lib/', 'index.js'] }),
    'npm/lib/a.js': '',
    'npm/index.js': '',
    'npm/test/a.test.js': '',
    ...pages,
  };
  for (const [name, text] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(root, name)), { recursive: true });
    fs.writeFileSync(path.join(root, name), text);
  }
  return root;
}

function check(root) {
  return childProcess.spawnSync(process.execPath, [checker, root], { encoding: 'utf8' });
}

const sound = {
  'README.md': [
    '# Title',
    'See [hosting](docs/hosting.md#what-a-server-must-support), [the command](docs/helper.md#the-checksum---sha512),',
    '[again](docs/helper.md#notes-1), [here](#title), [the site](https://example.com/x.md#nowhere) and [the folder](docs/).',
    '```sh',
    '[not a link](docs/missing.md)',
    '```',
    'Code: `[not a link](docs/missing.md)`.',
  ].join('\n'),
  'docs/hosting.md': '# Hosting\n\n## What a server must support\n',
  'docs/helper.md': '# Helper\n\n## The checksum: `--sha512`\n\n## Notes\n\n## Notes\n',
  'npm/README.md': '# x\n\n[code](lib/a.js), [top](#x), `docs/hosting.md#hosting`, [site](https://example.com/)\n',
};

test('sound pages pass', (t) => {
  const run = check(repository(t, sound));
  assert.equal(run.status, 0, run.stderr);
  assert.match(run.stdout, /relative links in 4 pages, all found/);
});

const broken = [
  { name: 'a missing page', page: 'README.md', text: '# T\n\nSee [it](docs/gone.md).\n', message: 'README.md:3: docs/gone.md: there is no docs/gone.md' },
  { name: 'a missing heading', page: 'docs/hosting.md', text: '# Hosting\n\n[x](helper.md#the-checksum-sha512)\n', message: 'docs/hosting.md:3: helper.md#the-checksum-sha512: docs/helper.md has no heading with the anchor #the-checksum-sha512' },
  { name: 'a missing heading on the same page', page: 'docs/helper.md', text: '# Helper\n\n[x](#notes-2)\n\n## Notes\n\n## Notes\n', message: 'docs/helper.md:3: #notes-2: docs/helper.md has no heading with the anchor #notes-2' },
  { name: 'a heading inside a code block', page: 'docs/hosting.md', text: '# Hosting\n\n[x](#usage)\n\n```\n# Usage\n```\n', message: 'docs/hosting.md:3: #usage: docs/hosting.md has no heading' },
  { name: 'the package README linking into the repository', page: 'npm/README.md', text: '# x\n\n[hosting](../docs/hosting.md)\n', message: 'npm/README.md:3: ../docs/hosting.md: npm/README.md ships in the package, which holds no docs/hosting.md' },
  { name: 'the package README linking to an unpacked file', page: 'npm/README.md', text: '# x\n\n[tests](test/a.test.js)\n', message: 'npm/README.md:3: test/a.test.js: npm/README.md ships in the package, which holds no npm/test/a.test.js' },
  { name: 'the package README naming a missing repository page', page: 'npm/README.md', text: '# x\n\nSee `docs/hosting.md#cdns`.\n', message: "npm/README.md:3: the repository's docs/hosting.md#cdns: docs/hosting.md has no heading with the anchor #cdns" },
];

test('each kind of broken link fails, naming the file, the line and what is missing', (t) => {
  for (const c of broken) {
    const run = check(repository(t, { ...sound, [c.page]: c.text }));
    assert.equal(run.status, 1, `${c.name}: ${run.stdout}`);
    assert.ok(run.stderr.includes(c.message), `${c.name}:\n${run.stderr}`);
  }
});

test("GitHub's anchors", () => {
  const cases = [
    ['Releases: reproduce, sign, verify', 'releases-reproduce-sign-verify'],
    ['Starting the app again after a failure: `--on-failure relaunch`', 'starting-the-app-again-after-a-failure---on-failure-relaunch'],
    ["The launcher's API", 'the-launchers-api'],
    ['`ERR_HANDOVER_REFUSED` and *why*', 'err_handover_refused-and-why'],
    ['See [the log](helper.md#the-log)', 'see-the-log'],
    ['Ça, déjà', 'ça-déjà'],
  ];
  for (const [heading, anchor] of cases) assert.equal(slug(heading), anchor, heading);
});
