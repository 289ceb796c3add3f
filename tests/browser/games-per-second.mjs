#!/usr/bin/env node
// Measures how many games a second the arena page plays in a tournament of
// two bot services, for each number of games at once given. Not a test: it
// prints one line per run and asserts nothing.
//
// Usage: node games-per-second.mjs [--bot PATH] [--page DIR] [--games N] [AT_ONCE ...]
//   --bot    the service binary (default build/tictactoe-bot)
//   --page   the folder whose arena.html is served (default the repository root)
//   --games  games per pairing (default 300)
//   AT_ONCE  values for the games-at-once field (default 1 4 8); a page without
//            the field plays one game at a time whatever is given
// Chromium is the first "chromium" on PATH, or the CHROMIUM environment variable.

import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const args = process.argv.slice(2);
const opt = { bot: path.join(REPO, 'build', 'tictactoe-bot'), page: REPO, games: 300, atOnce: [] };
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--bot') opt.bot = path.resolve(args[++i]);
  else if (args[i] === '--page') opt.page = path.resolve(args[++i]);
  else if (args[i] === '--games') opt.games = Number(args[++i]);
  else opt.atOnce.push(Number(args[i]));
}
if (!opt.atOnce.length) opt.atOnce = [1, 4, 8];
const browserPath = process.env.CHROMIUM || (process.env.PATH || '').split(path.delimiter)
  .map((d) => path.join(d, 'chromium')).find((p) => fs.existsSync(p));

function freePort() {
  return new Promise((resolve) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}
async function service(cwd) {
  const port = await freePort();
  const child = spawn(opt.bot, ['-listen-addr', `127.0.0.1:${port}`], { cwd, stdio: 'ignore' });
  await new Promise((r) => setTimeout(r, 300));
  return { port, child };
}

const one = await service(opt.page);
const two = await service(opt.page);
const launchArgs = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
if (process.getuid?.() === 0) launchArgs.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: browserPath, args: launchArgs });
try {
  for (const n of opt.atOnce) {
    const page = await (await browser.newContext()).newPage();
    await page.goto(`http://127.0.0.1:${one.port}/arena`);
    await page.fill('#url-b', `http://127.0.0.1:${two.port}/`);
    await page.fill('#games-per-pairing', String(opt.games));
    const hasField = await page.$('#games-at-once');
    if (hasField) await page.fill('#games-at-once', String(n));
    await page.click('#start-tournament');
    await page.waitForFunction(() => document.getElementById('match-progress').value >= 1, null, { timeout: 30_000 });
    const t0 = Date.now();
    const first = await page.$eval('#match-progress', (p) => p.value);
    await page.waitForFunction(() => ['done', 'stopped', 'error'].includes(document.getElementById('tournament').dataset.state),
      null, { timeout: 600_000 });
    const seconds = (Date.now() - t0) / 1000;
    const played = await page.$eval('#match-progress', (p) => p.value) - first;
    console.log(`${hasField ? n : 1} at once: ${played} games in ${seconds.toFixed(1)} s, ${(played / seconds).toFixed(1)} games a second`);
    await page.context().close();
  }
} finally {
  await browser.close();
  one.child.kill();
  two.child.kill();
}
