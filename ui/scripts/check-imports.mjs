#!/usr/bin/env node
// Checks that the page's imports follow the rooms' arrows (docs/architecture.md):
// screens may use core and controls; controls use nothing of the app; within
// core each room uses only the rooms below it. Prints each import against the
// arrows and exits 1 when there is one.
//
//   node scripts/check-imports.mjs [ui folder]

import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

// Each room and the rooms it may import from (its own is always allowed).
// A room is a folder under ui/, or one module named without its extension
// (its tests belong to it); the longest match wins.
export const ROOMS = {
  'core/common': [],
  'core/bridge': ['core/common'],
  'core/settings': ['core/bridge', 'core/common'],
  'core/results': ['core/bridge', 'core/common'],
  'core/analytics': ['core/settings', 'core/bridge', 'core/common'],
  'core/providers': ['core/settings', 'core/bridge', 'core/common'],
  'core/schema': ['core/results', 'core/bridge', 'core/common'],
  'core/charts': ['core/results', 'core/common'],
  // The executed queries, the thread, and examples chosen with the tables' word matching.
  'core/history': ['core/schema', 'core/bridge', 'core/common'],
  'core/worker': ['core/providers', 'core/settings', 'core/results', 'core/bridge', 'core/common'],
  // Checks of SQL before it runs; the statements' words.
  'core/sql': ['core/worker', 'core/providers', 'core/settings', 'core/results', 'core/bridge', 'core/common'],
  'core/generation': [
    'core/sql', 'core/worker', 'core/history', 'core/schema', 'core/providers', 'core/analytics', 'core/settings', 'core/results',
    'core/bridge', 'core/common',
  ],
  // The application's start and the hooks the screens read the core through.
  'core/startup': ['core'],
  'core/hooks': ['core'],
  controls: [],
  screens: ['core', 'controls'],
  main: ['core', 'controls', 'screens'],
};

// Fakes and fixtures of the core's tests: they may reach all of core, and any
// test may use them.
const TEST_SUPPORT = 'core/testing';
// Test harnesses of their own, which drive the page from outside.
const UNCHECKED = ['browser', 'integration', 'bench', 'scripts', 'node_modules', 'dist', 'public'];

const within = (target, room) => target === room || target.startsWith(`${room}/`);
const withoutExtension = (file) => file.replace(/(\.test)?\.(tsx?|css)$/, '');

function roomOf(file) {
  const rooms = [...Object.keys(ROOMS), TEST_SUPPORT].sort((a, b) => b.length - a.length);
  return rooms.find((room) => within(file, room) || withoutExtension(file) === room) ?? null;
}

function importsOf(text) {
  const pattern = /(?:\bfrom\s*|\bimport\s*\(?\s*|\bvi\.mock\(\s*|@import\s+)(['"])(\.{1,2}\/[^'"]+)\1/g;
  return [...text.matchAll(pattern)].map((match) => match[2]);
}

function sourceFiles(root, folder = root, found = []) {
  for (const entry of fs.readdirSync(folder, { withFileTypes: true })) {
    const full = path.join(folder, entry.name);
    const relative = path.relative(root, full).split(path.sep).join('/');
    if (entry.isDirectory()) {
      if (!UNCHECKED.includes(relative)) sourceFiles(root, full, found);
    } else if (/\.(tsx?|css)$/.test(entry.name) && !entry.name.endsWith('.d.ts')) {
      found.push(relative);
    }
  }
  return found;
}

// Data and the global stylesheet serve every room: JSON (the build settings
// beside ui/) and CSS files at ui/'s top.
const isSharedData = (target) => target.endsWith('.json') || (!target.includes('/') && target.endsWith('.css'));

// The imports of one file (a path relative to ui/) that go against the arrows.
export function wrongImports(file, text) {
  const from = roomOf(file);
  if (from === null) return [`${file}: in no room; add it to ROOMS in scripts/check-imports.mjs`];
  const allowed = from === TEST_SUPPORT ? ['core'] : ROOMS[from];
  const isTest = /\.test\.tsx?$/.test(file) || from === TEST_SUPPORT;
  const wrong = [];
  for (const specifier of importsOf(text)) {
    const target = path.posix.normalize(path.posix.join(path.posix.dirname(file), specifier));
    if (isSharedData(target)) continue;
    if (within(target, from) || withoutExtension(target) === from) continue;
    if (allowed.some((room) => within(target, room))) continue;
    if (isTest && within(target, TEST_SUPPORT)) continue;
    wrong.push(`${file}: ${from} imports ${specifier} (${roomOf(target) ?? target}) against the arrows`);
  }
  return wrong;
}

function main() {
  const root = path.resolve(process.argv[2] ?? path.join(path.dirname(fileURLToPath(import.meta.url)), '..'));
  const files = sourceFiles(root);
  // ui/'s top holds the global stylesheet and the build's own configuration.
  const placed = files.filter((file) => file.includes('/') || file === 'main.tsx');
  const wrong = placed.flatMap((file) => wrongImports(file, fs.readFileSync(path.join(root, file), 'utf8')));
  for (const line of wrong) console.error(line);
  if (wrong.length > 0) {
    console.error(`imports against the rooms' arrows: see docs/architecture.md`);
    process.exit(1);
  }
  console.log(`imports follow the rooms' arrows (${files.length} files)`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main();
