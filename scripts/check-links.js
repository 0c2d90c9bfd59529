#!/usr/bin/env node
'use strict';
// Checks the relative links of the documentation: README.md, every page
// under docs/ and npm/README.md. A link to a file that does not exist, or to
// a heading anchor that the target page does not have (GitHub's slugs), is
// reported with its file and line, and the run exits with status 1.
//
// npm/README.md ships in the package, where only the package's own files
// exist: its relative links must stay inside npm/ and name packaged files.
// It names the repository's pages as code instead (`docs/hosting.md`, or
// `docs/hosting.md#cdns`), and those names are checked from the
// repository's root.
//
//   node scripts/check-links.js [root]     (default: this repository)
//
// No dependencies: Node's own modules only.

const fs = require('fs');
const path = require('path');

// The pages checked, relative to the root.
function pagesOf(root) {
  const pages = ['README.md'];
  const docs = path.join(root, 'docs');
  if (fs.existsSync(docs)) {
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true }).sort((a, b) => a.name.localeCompare(b.name))) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full);
        else if (entry.name.endsWith('.md')) pages.push(path.relative(root, full).split(path.sep).join('/'));
      }
    };
    walk(docs);
  }
  pages.push('npm/README.md');
  return pages.filter((page) => fs.existsSync(path.join(root, page)));
}

// The lines of a page that are prose, with their numbers: fenced code blocks
// are left out, so that neither a link nor a heading is read inside one.
function proseLines(text) {
  const lines = [];
  let fence = null;
  text.split('\n').forEach((line, index) => {
    const opening = /^ {0,3}(`{3,}|~{3,})/.exec(line);
    if (fence === null && opening) {
      fence = opening[1];
      return;
    }
    if (fence !== null) {
      if (line.trim().startsWith(fence[0].repeat(fence.length)) && line.trim().replace(/[`~]/g, '') === '') fence = null;
      return;
    }
    lines.push({ number: index + 1, line });
  });
  return lines;
}

// The code spans of a line, and the line with them blanked out.
function splitCode(line) {
  const spans = [];
  const prose = line.replace(/(`+)([\s\S]*?[^`])\1(?!`)/g, (match, ticks, content) => {
    spans.push(content.trim());
    return ' '.repeat(match.length);
  });
  return { spans, prose };
}

// GitHub's anchor for a heading's text: the text as shown (code marks,
// emphasis, links and tags taken away), in lower case, without punctuation
// but hyphens and underscores, each blank a hyphen.
function slug(heading) {
  const shown = heading
    .replace(/!?\[([^\]]*)\]\([^)]*\)/g, '$1')
    .replace(/<[^>]+>/g, '')
    .replace(/`/g, '')
    .replace(/\*+/g, '')
    .replace(/(^|\s)_+|_+(\s|$)/g, '$1$2');
  return shown
    .trim()
    .toLowerCase()
    .replace(/[^\p{L}\p{M}\p{N}\p{Pc} -]/gu, '')
    .replace(/ /g, '-');
}

// Every anchor a page has: one per heading (a repeated one gets -1, -2, ...)
// and any explicit <a id> or <a name>.
function anchorsOf(text) {
  const anchors = new Set();
  const counts = new Map();
  for (const { line } of proseLines(text)) {
    const heading = /^ {0,3}#{1,6}\s+(.*?)\s*#*\s*$/.exec(line);
    if (heading) {
      const base = slug(heading[1]);
      const seen = counts.get(base) ?? 0;
      counts.set(base, seen + 1);
      anchors.add(seen === 0 ? base : `${base}-${seen}`);
    }
    for (const match of line.matchAll(/<a\s[^>]*\b(?:id|name)="([^"]+)"/g)) anchors.add(match[1]);
  }
  return anchors;
}

// The link targets of a prose line: inline links and images, reference
// definitions, and href attributes.
function targetsOf(prose) {
  const targets = [];
  for (const match of prose.matchAll(/!?\[(?:[^[\]]|\[[^\]]*\])*\]\(\s*(<[^>]*>|[^)\s]+)(?:\s+(?:"[^"]*"|'[^']*'))?\s*\)/g)) {
    targets.push(match[1].replace(/^<|>$/g, ''));
  }
  const definition = /^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)/.exec(prose);
  if (definition) targets.push(definition[1].replace(/^<|>$/g, ''));
  for (const match of prose.matchAll(/\bhref="([^"]+)"/g)) targets.push(match[1]);
  return targets;
}

function decode(text) {
  try {
    return decodeURIComponent(text);
  } catch {
    return text;
  }
}

// The files npm puts in the package: package.json's `files`, and the files
// npm always adds.
function packagedFiles(root) {
  const manifest = JSON.parse(fs.readFileSync(path.join(root, 'npm', 'package.json'), 'utf8'));
  return ['package.json', 'README.md', 'LICENSE', ...(manifest.files ?? [])];
}

function isPackaged(files, relative) {
  return files.some((entry) => {
    const clean = entry.replace(/^\.\//, '');
    return clean.endsWith('/') ? relative.startsWith(clean) || `${relative}/` === clean : relative === clean || relative.startsWith(`${clean}/`);
  });
}

// Checks every page under `root`. Resolves to { problems, links, pages }:
// `problems` one message per broken link ("file:line: ..."), `links` the
// number of relative links and repository names checked.
function checkLinks(root) {
  const problems = [];
  const anchorCache = new Map();
  const anchors = (file) => {
    if (!anchorCache.has(file)) anchorCache.set(file, anchorsOf(fs.readFileSync(file, 'utf8')));
    return anchorCache.get(file);
  };
  const pages = pagesOf(root);
  let links = 0;

  // Whether `target` (a path relative to `base`, then an optional anchor)
  // names an existing file and heading; a message saying what is missing.
  const problemOf = (base, target, fromFile) => {
    const hash = target.indexOf('#');
    const pathPart = decode(hash < 0 ? target : target.slice(0, hash));
    const anchor = hash < 0 ? null : decode(target.slice(hash + 1));
    const file = pathPart === '' ? fromFile : path.resolve(base, pathPart);
    const shown = path.relative(root, file).split(path.sep).join('/') || '.';
    if (path.relative(root, file).startsWith('..')) return `${target} leads out of the repository`;
    if (!fs.existsSync(file)) return `${target}: there is no ${shown}`;
    if (anchor === null || anchor === '' || !file.endsWith('.md') || fs.statSync(file).isDirectory()) return null;
    if (anchors(file).has(anchor)) return null;
    return `${target}: ${shown} has no heading with the anchor #${anchor}`;
  };

  for (const page of pages) {
    const file = path.join(root, page);
    const inPackage = page === 'npm/README.md';
    const files = inPackage ? packagedFiles(root) : null;
    for (const { number, line } of proseLines(fs.readFileSync(file, 'utf8'))) {
      const { spans, prose } = splitCode(line);
      for (const target of targetsOf(prose)) {
        if (/^[a-z][a-z0-9+.-]*:/i.test(target) || target.startsWith('//')) continue;
        links += 1;
        const where = `${page}:${number}`;
        if (inPackage && !target.startsWith('#')) {
          const resolved = path.resolve(path.dirname(file), decode(target.split('#')[0]));
          const relative = path.relative(path.join(root, 'npm'), resolved).split(path.sep).join('/');
          if (relative.startsWith('..') || !isPackaged(files, relative)) {
            problems.push(`${where}: ${target}: npm/README.md ships in the package, which holds no ${relative.startsWith('..') ? path.relative(root, resolved).split(path.sep).join('/') : `npm/${relative}`}; name a repository page as code (\`docs/page.md\`) or link to an absolute URL`);
            continue;
          }
        }
        const problem = problemOf(path.dirname(file), target, file);
        if (problem) problems.push(`${where}: ${problem}`);
      }
      if (!inPackage) continue;
      // The repository's pages, named as code in the package's README.
      for (const span of spans) {
        if (!/^(?:README\.md|docs\/[^\s#]+\.md)(?:#\S*)?$/.test(span)) continue;
        links += 1;
        const problem = problemOf(root, span, file);
        if (problem) problems.push(`${page}:${number}: the repository's ${problem}`);
      }
    }
  }
  return { problems, links, pages };
}

if (require.main === module) {
  const root = path.resolve(process.argv[2] ?? path.join(__dirname, '..'));
  const { problems, links, pages } = checkLinks(root);
  if (problems.length > 0) {
    process.stderr.write(`Broken links in the documentation (${problems.length}):\n${problems.map((p) => `  ${p}\n`).join('')}`);
    process.exit(1);
  }
  process.stdout.write(`Links: ${links} relative links in ${pages.length} pages, all found.\n`);
}

module.exports = { checkLinks, slug, anchorsOf };
