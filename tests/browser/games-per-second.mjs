#!/usr/bin/env node
// Measures how many games a second the arena page plays in a league of bot
// services, for each number of games at once given, and whether the page
// keeps its pace: the games a second and the median answer time in the
// league's first and last fifths. Not a test: it prints and asserts nothing.
//
// Usage: node games-per-second.mjs [--bot PATH] [--page DIR] [--bots N] [--games N] [AT_ONCE ...]
//   --bot    the service binary (default build/tictactoe-bot)
//   --page   the folder whose arena.html is served (default the repository root)
//   --bots   how many copies of the service play (default 2; 2 to 8)
//   --games  games per pairing (default 300; at most 1000)
//   AT_ONCE  values for the games-at-once field (default 1 4 8); a page without
//            the field plays one game at a time whatever is given
// Chromium is the first "chromium" on PATH, or the CHROMIUM environment variable.
// The 6,000-game league of docs/performance.md: --bots 4 --games 1000 16.

import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');
const args = process.argv.slice(2);
const opt = { bot: path.join(REPO, 'build', 'tictactoe-bot'), page: REPO, bots: 2, games: 300, atOnce: [] };
for (let i = 0; i < args.length; i++) {
  if (args[i] === '--bot') opt.bot = path.resolve(args[++i]);
  else if (args[i] === '--page') opt.page = path.resolve(args[++i]);
  else if (args[i] === '--bots') opt.bots = Number(args[++i]);
  else if (args[i] === '--games') opt.games = Number(args[++i]);
  else opt.atOnce.push(Number(args[i]));
}
if (!opt.atOnce.length) opt.atOnce = [1, 4, 8];
if (!(opt.bots >= 2 && opt.bots <= 8)) { console.error('--bots takes 2 to 8'); process.exit(2); }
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

// The time at which the count of games played reached `k`, from the samples.
function reached(samples, k) {
  const s = samples.find((x) => x.done >= k);
  return s ? s.ms : null;
}

const services = [];
for (let i = 0; i < opt.bots; i++) services.push(await service(opt.page));
const launchArgs = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];
if (process.getuid?.() === 0) launchArgs.push('--no-sandbox');
const browser = await chromium.launch({ executablePath: browserPath, args: launchArgs });
const downloads = { acceptDownloads: true };
try {
  for (const n of opt.atOnce) {
    const page = await (await browser.newContext(downloads)).newPage();
    await page.goto(`http://127.0.0.1:${services[0].port}/arena`);
    for (let i = 2; i < opt.bots; i++) await page.click('#add-bot');
    for (let i = 1; i < opt.bots; i++) await page.fill(`#url-${'abcdefgh'[i]}`, `http://127.0.0.1:${services[i].port}/`);
    await page.fill('#games-per-pairing', String(opt.games));
    const hasField = await page.$('#games-at-once');
    if (hasField) await page.fill('#games-at-once', String(n));
    await page.click('#start-tournament');
    await page.waitForFunction(() => document.getElementById('match-progress').value >= 1, null, { timeout: 30_000 });
    const t0 = Date.now();
    const samples = [];
    let state;
    for (;;) {
      const s = await page.evaluate(() => ({ done: document.getElementById('match-progress').value,
        state: document.getElementById('tournament').dataset.state }));
      samples.push({ ms: Date.now() - t0, done: s.done });
      state = s.state;
      if (['done', 'stopped', 'error'].includes(state) || Date.now() - t0 > 1_800_000) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    const seconds = (Date.now() - t0) / 1000;
    const first = samples[0].done, last = samples[samples.length - 1].done;
    const played = last - first;
    console.log(`${hasField ? n : 1} at once: ${played} games in ${seconds.toFixed(1)} s, ${(played / seconds).toFixed(1)} games a second`);
    if (last >= 1000) {
      // The first and the last fifth of the league, each without its first and last 2%.
      const rate = (a, b) => {
        const ta = reached(samples, a), tb = reached(samples, b);
        return ta === null || tb === null || tb === ta ? null : (b - a) / ((tb - ta) / 1000);
      };
      const fifth = Math.floor(last / 5), edge = Math.floor(last / 50);
      const early = rate(edge, fifth - edge), late = rate(last - fifth + edge, last - edge);
      console.log(`  games a second, first fifth ${early === null ? '?' : early.toFixed(1)}, last fifth ${late === null ? '?' : late.toFixed(1)}`);
      // Answer times as the page measured them, from the JSON export's moves.
      const [d] = await Promise.all([page.waitForEvent('download'), page.click('a[download$=".json"]')]);
      const data = JSON.parse(fs.readFileSync(await d.path(), 'utf8'));
      const median = (xs) => { xs.sort((p, q) => p - q); return xs.length ? xs[Math.floor(xs.length / 2)] : null; };
      const ms = (keep) => median(data.games.filter(keep).flatMap((g) => (g.moves || []).map((m) => m.ms)).filter((x) => typeof x === 'number'));
      console.log(`  median answer ms, first fifth ${ms((g) => g.game <= fifth)}, last fifth ${ms((g) => g.game > data.games.length - fifth)}`);
    }
    await page.context().close();
  }
} finally {
  await browser.close();
  services.forEach((s) => s.child.kill());
}
