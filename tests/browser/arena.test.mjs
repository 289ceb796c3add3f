#!/usr/bin/env node
// Browser test of the arena page (arena.html) served by the tic-tac-toe bot
// service. Starts three instances of the service binary and a stand-in bot,
// drives headless Chromium with playwright-core (axe-core checks the page's
// accessibility), and prints one line per check and a closing
// "N passed, N failed" line. Exit status 0 when every check passed.
//
// Usage: node arena.test.mjs [--bot PATH] [--out DIR] [--chromium PATH]
//   --bot       the service binary (env TICTACTOE_BOT; default build/tictactoe-bot)
//   --out       folder for screenshots (env ARENA_TEST_OUT; default build/browser-test)
//   --chromium  the browser (env CHROMIUM; default the first "chromium" on PATH)
// Paths are taken relative to the current directory. The service is started
// with the repository root as its working directory, so ./arena.html is the page.

import { chromium } from 'playwright-core';
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { League, Pairs, Sprt } from '../arena/load.mjs';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, '..', '..');
const STAND_IN = path.join(HERE, 'stand-in-bot.mjs');
const BOT_NAME = 'QuenlorBruskoTictactoe';
const CELLS = ['0-0', '0-1', '0-2', '1-0', '1-1', '1-2', '2-0', '2-1', '2-2'];
const LINES = [
  ['0-0', '0-1', '0-2'], ['1-0', '1-1', '1-2'], ['2-0', '2-1', '2-2'],
  ['0-0', '1-0', '2-0'], ['0-1', '1-1', '2-1'], ['0-2', '1-2', '2-2'],
  ['0-0', '1-1', '2-2'], ['0-2', '1-1', '2-0'],
];
const AXE_SOURCE = fs.readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const SIZES = { desktop: { width: 1280, height: 800 }, phone: { width: 390, height: 844 } };
const PHONE = { viewport: SIZES.phone, hasTouch: true, isMobile: true, deviceScaleFactor: 2 };
const TOTAL_LIMIT_MS = 420_000;   // the whole run, with room for a machine of two cores
const STEP_MS = 15_000;           // any single wait on the page

// ---------------------------------------------------------------- options

function options() {
  const argv = process.argv.slice(2);
  const o = {
    bot: process.env.TICTACTOE_BOT || path.join(REPO, 'build', 'tictactoe-bot'),
    out: process.env.ARENA_TEST_OUT || path.join(REPO, 'build', 'browser-test'),
    chromium: process.env.CHROMIUM || '',
  };
  for (let i = 0; i < argv.length; i++) {
    const m = /^--(bot|out|chromium)(?:=(.*))?$/.exec(argv[i]);
    if (!m) { console.error(`unknown argument: ${argv[i]}`); process.exit(2); }
    o[m[1]] = m[2] !== undefined ? m[2] : argv[++i];
    if (o[m[1]] === undefined) { console.error(`--${m[1]} needs a value`); process.exit(2); }
  }
  o.bot = path.resolve(o.bot);
  o.out = path.resolve(o.out);
  if (!o.chromium) o.chromium = onPath('chromium');
  return o;
}

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    if (!dir) continue;
    const p = path.join(dir, name);
    try { fs.accessSync(p, fs.constants.X_OK); if (fs.statSync(p).isFile()) return p; } catch { /* next */ }
  }
  return '';
}

// ---------------------------------------------------------------- processes

const children = new Set();

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => { const { port } = s.address(); s.close(() => resolve(port)); });
  });
}

// POSTs a body to 127.0.0.1:port and resolves to {status, body}; rejects when
// the connection closes without an answer.
function post(port, pathname, body, timeoutMs = 2000) {
  return new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port, path: pathname, method: 'POST',
      headers: { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(body) },
      timeout: timeoutMs, agent: false,
    }, (res) => {
      let text = '';
      res.setEncoding('utf8');
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
      res.on('error', reject);
    });
    req.on('timeout', () => req.destroy(new Error('timed out')));
    req.on('error', reject);
    req.end(body);
  });
}

// Starts `command args` on a free loopback port, with the repository root as
// the working directory, and waits until it answers "init".
async function startService(label, command, args = []) {
  let lastError = '';
  for (let attempt = 0; attempt < 3; attempt++) {
    const port = await freePort();
    const child = spawn(command, [...args, '-listen-addr', `127.0.0.1:${port}`], {
      cwd: REPO, stdio: ['ignore', 'pipe', 'pipe'],
    });
    children.add(child);
    const proc = { label, port, child, stdout: '', stderr: '', exited: null };
    child.stdout.setEncoding('utf8');
    child.stderr.setEncoding('utf8');
    child.stdout.on('data', (d) => { proc.stdout += d; });
    child.stderr.on('data', (d) => { proc.stderr += d; });
    child.on('error', (e) => { proc.exited = `could not start: ${e.message}`; });
    child.on('exit', (code, signal) => { proc.exited = `exited with ${signal || code}`; children.delete(child); });
    const deadline = Date.now() + 10_000;
    while (Date.now() < deadline && !proc.exited) {
      try {
        const r = await post(port, '/', '{"action":"init"}', 1000);
        if (r.status === 200 && /"name"/.test(r.body)) return proc;
        lastError = `init answered ${r.status} ${JSON.stringify(r.body)}`;
      } catch (e) {
        lastError = e.message;
      }
      await sleep(50);
    }
    if (!proc.exited) lastError = `no answer to init within 10 s (${lastError})`;
    else lastError = `${proc.exited}${proc.stderr ? `: ${proc.stderr.trim()}` : ''}`;
    await stop(proc);
  }
  throw new Error(`${label} (${command}) did not come up: ${lastError}`);
}

async function stop(proc) {
  const { child } = proc;
  if (!children.has(child) || child.exitCode !== null || child.signalCode !== null) { children.delete(child); return; }
  const gone = new Promise((resolve) => child.once('exit', resolve));
  try { process.kill(child.pid, 'SIGTERM'); } catch { /* already gone */ }
  const t = setTimeout(() => { try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ } }, 2000);
  await Promise.race([gone, sleep(4000)]);
  clearTimeout(t);
  children.delete(child);
}

function killAllStartedSync() {
  for (const child of children) {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* gone */ }
  }
  children.clear();
}

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// ---------------------------------------------------------------- checks

const results = [];

function assert(cond, message) { if (!cond) throw new Error(message); }

async function check(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    results.push({ name, ok: true });
    console.log(`ok     ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    results.push({ name, ok: false });
    console.log(`FAILED ${name} (${Date.now() - t0} ms)\n       ${String(e && e.message || e).split('\n').join('\n       ')}`);
  }
}

// ---------------------------------------------------------------- page helpers

let browser;
let OUT;
const seenRequests = [];

// A fresh context and page; console errors and page errors are collected and,
// unless `allowNetErrors`, any of them fails the check.
async function withPage(shot, opts, fn) {
  const context = await browser.newContext({ viewport: SIZES.desktop, ...opts.context });
  context.setDefaultTimeout(STEP_MS);
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console error: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => seenRequests.push({ method: r.method(), url: r.url() }));
  try {
    await fn(page);
    const bad = problems.filter((p) => !(opts.allowNetErrors && /Failed to load resource|net::ERR_|CORS policy/.test(p)));
    assert(bad.length === 0, `the page reported:\n${bad.join('\n')}`);
  } catch (e) {
    await page.screenshot({ path: path.join(OUT, `${shot}-failure.png`), fullPage: true }).catch(() => {});
    if (problems.length) e.message += `\n(page messages: ${problems.join(' | ')})`;
    throw e;
  } finally {
    await context.close().catch(() => {});
  }
}

async function openArena(page, base) {
  await page.goto(`${base}/arena`, { waitUntil: 'load' });
  await waitState(page, ['human', 'over']);
}

function waitState(page, states, timeout = STEP_MS) {
  return page.waitForFunction(
    (s) => s.includes(document.getElementById('status').dataset.state), states, { timeout },
  ).catch(async (e) => {
    const now = await page.evaluate(() => {
      const s = document.getElementById('status');
      return `${s.dataset.state}: ${s.textContent}`;
    }).catch(() => '?');
    throw new Error(`status did not reach ${states.join('/')} (now ${now}): ${e.message.split('\n')[0]}`);
  });
}

function readBoard(page) {
  return page.evaluate(() => {
    const b = {};
    for (const el of document.querySelectorAll('#board [data-cell]')) {
      if (el.dataset.mark) b[el.dataset.cell] = el.dataset.mark;
    }
    return b;
  });
}

function status(page) {
  return page.evaluate(() => {
    const s = document.getElementById('status');
    return { state: s.dataset.state, result: s.dataset.result || '', text: s.textContent };
  });
}

function winnerOf(board) {
  for (const l of LINES) if (board[l[0]] && board[l[0]] === board[l[1]] && board[l[0]] === board[l[2]]) return board[l[0]];
  return null;
}

// Perfect play, the test's own: the value of `board` for `mover` (100 - n a
// win with the n-th mark, 0 a draw, negative a loss) and the value a move keeps.
const values = new Map();
function moveValue(board, cell, mark) {
  const after = { ...board, [cell]: mark };
  const n = Object.keys(after).length;
  if (winnerOf(after)) return 100 - n;
  if (n === 9) return 0;
  return -positionValue(after, mark === 'X' ? 'O' : 'X');
}
function positionValue(board, mover) {
  const key = mover + CELLS.map((c) => board[c] || '.').join('');
  if (!values.has(key)) values.set(key, Math.max(...free(board).map((c) => moveValue(board, c, mover))));
  return values.get(key);
}
function ownGrade(best, value) {
  if (value === best) return 'best';
  if (Math.sign(value) < Math.sign(best)) return best > 0 ? 'threw-win' : 'threw-draw';
  return best > 0 ? 'slower-win' : 'kept';
}

function medianOf(xs) {
  const s = [...xs].sort((a, b) => a - b);
  if (!s.length) return null;
  return s.length % 2 ? s[(s.length - 1) / 2] : (s[s.length / 2 - 1] + s[s.length / 2]) / 2;
}

// The standings recounted from an export's games: points, results, ranks by
// points, wins and fewer forfeits (shared when all three are equal), the
// cross table, the answer times and the accuracy against perfect play.
function recount(json) {
  const bots = Object.fromEntries(json.bots.map((b) => [b.letter, {
    letter: b.letter, url: b.url, played: 0, points: 0, wins: 0, draws: 0, losses: 0, forfeits: 0, vs: {}, times: [], moves: 0, kept: 0,
  }]));
  const vs = (a, b) => { a.vs[b.letter] ??= { games: 0, points: 0 }; return a.vs[b.letter]; };
  const wrongGrades = [];
  for (const g of json.games) {
    const x = bots[g.x], o = bots[g.o];
    x.played++; o.played++; vs(x, o).games++; vs(o, x).games++;
    if (g.result === 'draw') { x.draws++; o.draws++; x.points++; o.points++; vs(x, o).points++; vs(o, x).points++; }
    else {
      const w = bots[g.winner], l = w === x ? o : x;
      w.wins++; w.points += 2; vs(w, l).points += 2;
      if (g.result === 'forfeit') l.forfeits++; else l.losses++;
    }
    const board = {};
    for (const m of g.moves) {
      const b = bots[m.bot];
      b.times.push(m.ms);
      const best = positionValue(board, m.mark), kept = moveValue(board, m.cell, m.mark);
      const grade = ownGrade(best, kept);
      if (grade !== m.grade || best !== m.best) wrongGrades.push(`game ${g.game} ${m.cell}: page ${m.grade}/${m.best}, own ${grade}/${best}`);
      b.moves++;
      if (!grade.startsWith('threw')) b.kept++;
      board[m.cell] = m.mark;
    }
    // Every answer that came counts, and a question left unanswered as the time-out.
    if (g.faultMs !== null) bots[g.forfeit].times.push(g.faultMs);
  }
  const order = Object.values(bots).sort((a, b) => b.points - a.points || b.wins - a.wins || a.forfeits - b.forfeits || a.letter.localeCompare(b.letter));
  order.forEach((b, i) => {
    const p = order[i - 1];
    b.rank = p && p.points === b.points && p.wins === b.wins && p.forfeits === b.forfeits ? p.rank : i + 1;
    b.accuracy = b.moves ? b.kept / b.moves : null;
    b.medianMs = medianOf(b.times);
    b.maxMs = b.times.length ? Math.max(...b.times) : null;
  });
  return { order, bots, wrongGrades };
}

// The ratings of an export satisfy the equations of their own fit: for every
// bot the expected score (a win 1, a draw 1/2, and one draw against a 1500
// player) equals the score it made.
function ratingResiduals(json, own) {
  const elo = 400 / Math.LN10;
  const r = Object.fromEntries(json.bots.map((b) => [b.letter, (b.rating - 1500) / elo]));
  const sig = (z) => 1 / (1 + Math.exp(-z));
  return json.bots.map((b) => {
    let expected = sig(r[b.letter]), scored = 0.5;
    for (const [o, v] of Object.entries(own.bots[b.letter].vs)) { expected += v.games * sig(r[b.letter] - r[o]); scored += v.points / 2; }
    return Math.abs(expected - scored);
  });
}

async function download(page, selector) {
  const [d] = await Promise.all([page.waitForEvent('download'), page.click(selector)]);
  return fs.readFileSync(await d.path(), 'utf8');
}

// The leaderboard and the cross table as text, cell by cell, to compare two showings.
function tablesText(page) {
  return page.evaluate(() => ['#leaderboard tbody', '#crosstable'].map((s) => [...document.querySelectorAll(`${s} tr`)]
    .map((tr) => [...tr.children].map((c) => c.textContent.trim()).join('|')).join('\n')).join('\n\n'));
}

// Opens the folded settings of the human game, as a user would.
async function openSettings(page) {
  if (!await page.$eval('#play-settings', (d) => d.open)) await page.click('#play-settings-toggle');
}

async function setupGame(page, { mark, first, url }) {
  await openSettings(page);
  if (url) await page.fill('#play-url', url);
  await page.check(`input[name="mark"][value="${mark}"]`);
  await page.check(`input[name="first"][value="${first}"]`);
  await page.click('#new-game');
  // The click starts the new game synchronously; wait for the bot's name.
  await waitState(page, ['human', 'over']);
}

// Human strategies: board -> cell to play.
function randomFrom(start) {
  let a = start >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const free = (b) => CELLS.filter((c) => !b[c]);
const STRATEGIES = {
  'first free cell': () => (b) => free(b)[0],
  'last free cell': () => (b) => free(b).at(-1),
  'centre, then corners': () => (b) => ['1-1', '0-0', '0-2', '2-0', '2-2', '0-1', '1-0', '1-2', '2-1'].find((c) => !b[c]),
  'random (start 1)': () => { const r = randomFrom(1); return (b) => { const f = free(b); return f[Math.floor(r() * f.length)]; }; },
  'random (start 2024)': () => { const r = randomFrom(2024); return (b) => { const f = free(b); return f[Math.floor(r() * f.length)]; }; },
};

// Plays one full game; `press(page, cell)` makes the human move.
async function playGame(page, { mark, first, strategy, press }) {
  await setupGame(page, { mark, first });
  const botMark = mark === 'X' ? 'O' : 'X';
  const pick = STRATEGIES[strategy]();
  for (let turn = 0; turn < 6; turn++) {
    await waitState(page, ['human', 'over']);
    const st = await status(page);
    if (st.state === 'over') break;
    const before = await readBoard(page);
    const cell = pick(before);
    await press(page, cell);
    const after = await readBoard(page);
    assert(after[cell] === mark, `after playing ${cell} the board shows ${JSON.stringify(after)}`);
  }
  await waitState(page, ['over']);
  const st = await status(page);
  const board = await readBoard(page);
  const moves = await page.$$eval('#moves li', (els) => els.map((e) => e.textContent));
  const botName = await page.textContent('#bot-name');
  return { st, board, moves, botMark, botName };
}

// What a game must look like against a bot that plays best.
function judgeGame(g, { mark, first }) {
  const { st, board, moves, botMark, botName } = g;
  const where = `final board ${JSON.stringify(board)}, moves ${JSON.stringify(moves)}`;
  assert(st.result !== 'human-win', `the human won: ${st.text}; ${where}`);
  assert(st.result === 'bot-win' || st.result === 'draw', `the game ended with ${st.result}: ${st.text}; ${where}`);
  const n = Object.keys(board).length;
  const starterMark = first === 'human' ? mark : botMark;
  const starterCount = Object.values(board).filter((m) => m === starterMark).length;
  assert(starterCount - (n - starterCount) === (n % 2), `marks do not alternate from the starter: ${where}`);
  const w = winnerOf(board);
  if (st.result === 'bot-win') assert(w === botMark, `status says the bot won but the board's winner is ${w}: ${where}`);
  if (st.result === 'draw') assert(n === 9 && !w, `status says draw but: ${where}`);
  // Every bot move is on the board where the log says, with its score explained.
  const botLines = moves.filter((t) => t.startsWith(`${botName} (${botMark}): `));
  const humanLines = moves.filter((t) => t.startsWith(`You (${mark}): `));
  assert(botLines.length + humanLines.length === moves.length && moves.length === n,
    `the move list does not match the board: ${where}`);
  for (const line of botLines) {
    const m = /^[^:]+: ([0-2]-[0-2]), [a-z ]+ — score (-?\d+): (.*)$/.exec(line);
    assert(m, `bot move line not understood: ${JSON.stringify(line)}`);
    const [, cell, scoreText, words] = m;
    const score = Number(scoreText);
    assert(board[cell] === botMark, `log says the bot played ${cell} but the board has ${board[cell]} there: ${where}`);
    assert(score >= 0, `the bot claims a lost position (${line}) against a human who cannot force a win: ${where}`);
    if (score === 0) {
      assert(words === 'a draw with best play', `score 0 explained as ${JSON.stringify(words)}`);
    } else {
      const k = 100 - score;
      const ord = `${k}${k === 1 ? 'st' : k === 2 ? 'nd' : k === 3 ? 'rd' : 'th'}`;
      assert(words === `a forced win: it will win on the ${ord} mark`, `score ${score} explained as ${JSON.stringify(words)}`);
      // A forced win is won no later than claimed, whatever the human does.
      assert(st.result === 'bot-win' && n <= k, `the bot claimed a win by the ${ord} mark (${line}) but: ${st.text}; ${where}`);
    }
  }
}

const clickCell = (page, cell) => page.click(`#board [data-cell="${cell}"]`);
const tapCell = (page, cell) => page.tap(`#board [data-cell="${cell}"]`);

// Moves keyboard focus within the board with the arrow keys, then presses Enter.
async function keyCell(page, cell) {
  let at = await page.evaluate(() => document.activeElement && document.activeElement.dataset.cell);
  if (!at) {
    // Enter the board from the New game button, which follows it in tab order.
    await page.focus('#new-game');
    await page.keyboard.press('Shift+Tab');
    at = await page.evaluate(() => document.activeElement && document.activeElement.dataset.cell);
    assert(at, `Shift+Tab from "New game" went to ${await page.evaluate(() => document.activeElement.outerHTML.slice(0, 80))}, not the board`);
  }
  for (let i = 0; i < 3 && at[0] !== cell[0]; i++) { await page.keyboard.press('ArrowDown'); at = await page.evaluate(() => document.activeElement.dataset.cell); }
  for (let i = 0; i < 3 && at[2] !== cell[2]; i++) { await page.keyboard.press('ArrowRight'); at = await page.evaluate(() => document.activeElement.dataset.cell); }
  assert(at === cell, `arrow keys reached ${at}, not ${cell}`);
  await page.keyboard.press('Enter');
}

// The results of a two-bot tournament, from the leaderboard and the forfeit list.
async function tally(page) {
  return page.evaluate(() => {
    const n = (letter, c) => Number(document.querySelector(`#leaderboard tr[data-letter="${letter}"] [data-col="${c}"]`).textContent);
    return {
      aWins: n('A', 'wins'), bWins: n('B', 'wins'), draws: n('A', 'draws'), forfeits: n('A', 'forfeits') + n('B', 'forfeits'),
      reasons: [...document.querySelectorAll('#tally #forfeit-list li')]
        .map((li) => ({ side: li.dataset.side, kind: li.dataset.kind, count: Number(li.dataset.count), text: li.textContent })),
      text: document.getElementById('tally').innerText,
    };
  });
}

// Sets the bot rows to `urls` (adding and removing rows), then the other fields.
async function fillTournament(page, { urls, games, timeout }) {
  while ((await page.$$('input[name="bot-url"]')).length < urls.length) await page.click('#add-bot');
  while ((await page.$$('input[name="bot-url"]')).length > urls.length) await page.click('.bot-row:last-child .remove-bot');
  const fields = await page.$$('input[name="bot-url"]');
  for (let i = 0; i < urls.length; i++) if (urls[i] !== undefined) await fields[i].fill(urls[i]);
  if (games !== undefined) await page.fill('#games-per-pairing', String(games));
  if (timeout) await page.fill('#match-timeout', String(timeout));
}

async function waitTournamentEnd(page) {
  await page.waitForFunction(
    () => ['done', 'error', 'stopped'].includes(document.getElementById('tournament').dataset.state),
    null, { timeout: 60_000 },
  ).catch(async (e) => {
    throw new Error(`tournament did not end: ${await page.textContent('#match-status').catch(() => '?')} (${e.message.split('\n')[0]})`);
  });
  const state = await page.$eval('#match-status', (e) => ({ state: e.dataset.state, text: e.textContent }));
  const section = await page.$eval('#tournament', (e) => e.dataset.state);
  assert(state.state === 'done' && section === 'done', `tournament ended ${section} (${state.state}): ${state.text}`);
  return state;
}

// A tournament of two bots: the first row keeps its URL unless `urlA` is given.
async function runMatch(page, { urlA, urlB, games, timeout }) {
  await fillTournament(page, { urls: [urlA, urlB], games, timeout });
  await page.click('#start-tournament');
  return waitTournamentEnd(page);
}

// The leaderboard as shown, row by row.
function leaderboard(page) {
  return page.$$eval('#leaderboard tbody tr', (rows) => rows.map((tr) => {
    const n = (c) => Number(tr.querySelector(`[data-col="${c}"]`).textContent);
    const name = tr.querySelector('.name');
    return {
      url: tr.dataset.botUrl, rank: n('rank'), played: n('played'), points: n('points'), wins: n('wins'), draws: n('draws'), losses: n('losses'), forfeits: n('forfeits'),
      name: name.title, shownName: name.textContent, truncated: name.scrollWidth > name.clientWidth,
      nameHeight: name.getBoundingClientRect().height, lineHeight: parseFloat(getComputedStyle(name).lineHeight),
    };
  }));
}

async function axeViolations(page) {
  await page.evaluate(AXE_SOURCE);
  return page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ['violations'] });
    if (r.passes.length < 20) return [`axe-core checked only ${r.passes.length} rules`];
    return r.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 3).map((n) => `${n.target.join(' ')}: ${n.failureSummary.replace(/\s+/g, ' ')}`).join(' | ')}`);
  });
}

// The human game's board: wholly inside the viewport, without scrolling.
async function boardInView(page) {
  return page.evaluate(() => {
    const r = document.getElementById('board').getBoundingClientRect();
    return { top: r.top, bottom: r.bottom, left: r.left, right: r.right, width: innerWidth, height: innerHeight, scrollY,
      inside: r.top >= 0 && r.left >= 0 && r.bottom <= innerHeight && r.right <= innerWidth && scrollY === 0 };
  });
}

// ---------------------------------------------------------------- main

async function main() {
  const opt = options();
  OUT = opt.out;
  fs.mkdirSync(OUT, { recursive: true });
  for (const f of fs.readdirSync(OUT)) if (f.endsWith('-failure.png')) fs.rmSync(path.join(OUT, f), { force: true });
  console.log(`bot binary: ${opt.bot}\nchromium:   ${opt.chromium || '(not found)'}\nartifacts:  ${OUT}`);
  if (!fs.existsSync(opt.bot)) throw new Error(`no bot binary at ${opt.bot}; build it first or pass --bot`);
  if (!opt.chromium) throw new Error('no "chromium" on PATH; install it or pass --chromium');
  if (!fs.existsSync(path.join(REPO, 'arena.html'))) throw new Error(`no arena.html in ${REPO}`);

  const [one, two, three, standIn] = await Promise.all([
    startService('bot service 1', opt.bot),
    startService('bot service 2', opt.bot),
    startService('bot service 3', opt.bot),
    startService('stand-in bot', process.execPath, [STAND_IN]),
  ]);
  const base1 = `http://127.0.0.1:${one.port}`;
  const base2 = `http://127.0.0.1:${two.port}`;
  const base3 = `http://127.0.0.1:${three.port}`;
  const baseS = `http://127.0.0.1:${standIn.port}`;

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  // Playwright gives the browser a fresh temporary --user-data-dir, removed on close.
  browser = await chromium.launch({ executablePath: opt.chromium, args, timeout: 30_000 });
  console.log(`browser:    ${browser.version()}`);

  try {
    await check('page: served at /arena, labelled, keyboard order, contrast, no stray requests', async () => {
      await withPage('page', {}, async (page) => {
        const resp = await page.goto(`${base1}/arena`, { waitUntil: 'load' });
        assert(resp.status() === 200, `GET /arena answered ${resp.status()}`);
        assert(/^text\/html/.test(resp.headers()['content-type'] || ''), `content type ${resp.headers()['content-type']}`);
        await waitState(page, ['human']);
        assert(await page.textContent('#bot-name') === BOT_NAME, `bot name shown: ${await page.textContent('#bot-name')}`);
        const facts = await page.evaluate(() => {
          const unlabelled = [...document.querySelectorAll('input, select, textarea')]
            .filter((i) => i.labels.length === 0 && !i.getAttribute('aria-label') && !i.closest('label'))
            .map((i) => i.outerHTML.slice(0, 60));
          const cells = [...document.querySelectorAll('[data-cell]')];
          const lum = (c) => {
            const [r, g, b] = c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number).map((v) => {
              const s = v / 255; return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
            });
            return 0.2126 * r + 0.7152 * g + 0.0722 * b;
          };
          const ratio = (a, b) => { const [x, y] = [lum(a), lum(b)].sort((p, q) => q - p); return (x + 0.05) / (y + 0.05); };
          const bgOf = (el) => {
            for (let e = el; e; e = e.parentElement) {
              const c = getComputedStyle(e).backgroundColor;
              if (c && !/rgba\(.*, 0\)$/.test(c) && c !== 'transparent') return c;
            }
            return 'rgb(255, 255, 255)';
          };
          const probes = ['h1', 'h2', 'label[for="play-url"]', '#status', '#new-game', '.hint', '#leaderboard thead th'];
          const contrast = probes.map((s) => {
            const el = document.querySelector(s);
            return { s, r: ratio(getComputedStyle(el).color, bgOf(el)) };
          });
          const icon = document.querySelector('link[rel~="icon"]');
          return {
            unlabelled,
            cellNames: cells.map((c) => c.dataset.cell),
            cellTags: [...new Set(cells.map((c) => c.tagName))],
            cellLabels: cells.filter((c) => !c.getAttribute('aria-label')).length,
            hasStatus: !!document.getElementById('status'),
            hasTally: !!document.getElementById('tally'),
            tournament: document.getElementById('tournament').dataset.state,
            missing: ['#games-per-pairing', '#start-tournament', '#leaderboard', '#tournament-chart svg', '#games']
              .filter((h) => !document.querySelector(h)),
            botUrlFields: document.querySelectorAll('input[name="bot-url"]').length,
            icon: icon && icon.getAttribute('href'),
            external: [...document.querySelectorAll('[src], link[href]')].map((e) => e.getAttribute('src') || e.getAttribute('href'))
              .filter((u) => !u.startsWith('data:')),
            contrast,
            defaults: ['play-url', 'url-a', 'url-b'].map((id) => document.getElementById(id).value),
            expected: new URL('/', location.href).href,
          };
        });
        assert(facts.unlabelled.length === 0, `inputs without a label: ${facts.unlabelled.join(', ')}`);
        assert(JSON.stringify(facts.cellNames) === JSON.stringify(CELLS), `data-cell names: ${facts.cellNames}`);
        assert(facts.cellTags.join() === 'BUTTON' && facts.cellLabels === 0, 'board cells must be labelled buttons');
        assert(facts.hasStatus && facts.hasTally, 'missing #status or #tally');
        assert(facts.missing.length === 0, `missing ${facts.missing.join(', ')}`);
        assert(facts.tournament === 'idle' && facts.botUrlFields === 2, `tournament ${facts.tournament}, ${facts.botUrlFields} bot fields`);
        assert(facts.icon && facts.icon.startsWith('data:'), `icon link: ${facts.icon}`);
        assert(facts.external.length === 0, `external resources: ${facts.external.join(', ')}`);
        for (const c of facts.contrast) assert(c.r >= 4.5, `contrast of ${c.s} is ${c.r.toFixed(2)}:1, below 4.5:1`);
        assert(facts.defaults.every((d) => d === facts.expected), `default bot URLs ${facts.defaults}, expected ${facts.expected}`);
        // Tab order: the board first, as one tab stop, then New game and the folded settings.
        const focused = () => page.evaluate(() => {
          const a = document.activeElement;
          return a.dataset.cell ? 'cell' : a.id || `${a.name}=${a.value}`;
        });
        assert(!await page.$eval('#play-settings', (d) => d.open), 'the settings are not folded away at load');
        await openSettings(page);
        await page.focus('#board [data-cell][tabindex="0"]');
        const order = [];
        for (let i = 0; i < 6; i++) { await page.keyboard.press('Tab'); order.push(await focused()); }
        const want = ['new-game', 'play-settings-toggle', 'play-url', 'mark=X', 'first=human', 'play-timeout'];
        assert(JSON.stringify(order) === JSON.stringify(want), `tab order ${order.join(' → ')}`);
        await page.focus('#board [data-cell][tabindex="0"]');
        await page.keyboard.press('Shift+Tab');
        assert(await focused() !== 'cell', 'the board takes more than one tab stop');
        await page.screenshot({ path: path.join(OUT, 'page-desktop.png'), fullPage: true });
      });
    });

    await check('human against bot, by mouse: the human never wins, and the bot\'s moves and scores are shown', async () => {
      await withPage('human-mouse', {}, async (page) => {
        await openArena(page, base1);
        const played = [];
        for (const strategy of Object.keys(STRATEGIES)) {
          for (const [mark, first] of [['X', 'human'], ['O', 'bot'], ['O', 'human'], ['X', 'bot']]) {
            const g = await playGame(page, { mark, first, strategy, press: clickCell });
            try { judgeGame(g, { mark, first }); } catch (e) {
              e.message = `${strategy}, human ${mark}, ${first === 'human' ? 'human' : 'bot'} first: ${e.message}`;
              throw e;
            }
            played.push(`${g.st.result === 'draw' ? 'draw' : 'bot win'}`);
          }
        }
        const botWins = played.filter((p) => p === 'bot win').length;
        assert(botWins > 0, 'no strategy lost; the weak strategies should lose to a bot that plays best');
        await page.screenshot({ path: path.join(OUT, 'human-vs-bot.png'), fullPage: true });
      });
    });

    await check('human against bot, by keyboard and by touch on a phone-sized screen', async () => {
      await withPage('human-keyboard', {}, async (page) => {
        await openArena(page, base1);
        for (const [mark, first] of [['X', 'human'], ['O', 'bot']]) {
          const g = await playGame(page, { mark, first, strategy: 'random (start 1)', press: keyCell });
          judgeGame(g, { mark, first });
        }
      });
      await withPage('human-touch', { context: PHONE }, async (page) => {
        await openArena(page, base1);
        // The page never scrolls by itself while a game is played.
        await page.evaluate(() => { window.scrolls = 0; addEventListener('scroll', () => { window.scrolls++; }); });
        const g = await playGame(page, { mark: 'X', first: 'human', strategy: 'centre, then corners', press: tapCell });
        judgeGame(g, { mark: 'X', first: 'human' });
        const view = await boardInView(page);
        const scrolls = await page.evaluate(() => window.scrolls);
        assert(view.inside && scrolls === 0, `after a game on a phone: ${scrolls} scroll events, board ${JSON.stringify(view)}`);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert(overflow <= 0, `the page is ${overflow}px wider than a 390px screen`);
        const boardBox = await page.locator('#board').boundingBox();
        assert(boardBox.width >= 200, `the board is only ${boardBox.width}px wide on a phone`);
        await page.screenshot({ path: path.join(OUT, 'human-vs-bot-phone.png'), fullPage: true });
      });
    });

    await check('bot against bot: 20 games between two services end in 20 draws, first move alternating', async () => {
      await withPage('match', {}, async (page) => {
        await openArena(page, base1);
        const questions = [];
        page.on('request', (r) => {
          if (r.method() !== 'GET') questions.push({ method: r.method(), url: r.url(), type: r.headers()['content-type'], body: r.postData() });
        });
        const st = await runMatch(page, { urlB: `${base2}/`, games: 20 });
        const t = await tally(page);
        assert(t.draws === 20 && t.aWins === 0 && t.bWins === 0 && t.forfeits === 0 && t.reasons.length === 0,
          `tally: ${t.text}; status: ${st.text}`);
        const board = await leaderboard(page);
        assert(board.length === 2 && board.every((b) => b.points === 20 && b.draws === 20 && b.wins + b.losses + b.forfeits === 0),
          `leaderboard: ${JSON.stringify(board)}`);
        assert(t.text.includes(BOT_NAME), `the tally does not name the bots: ${t.text}`);
        const prog = await page.$eval('#match-progress', (p) => [p.value, p.max]);
        assert(prog[0] === 20 && prog[1] === 20, `progress ${prog}`);
        const last = await page.$$eval('#match-board [data-match-cell]', (els) => els.map((e) => e.dataset.mark || ''));
        assert(last.filter(Boolean).length === 9, `last game's board not full: ${last}`);
        // What the page sent: simple POSTs only, and well-formed questions.
        assert(questions.every((q) => q.method === 'POST' && q.type === 'text/plain'),
          `requests that are not text/plain POSTs: ${JSON.stringify(questions.filter((q) => q.method !== 'POST' || q.type !== 'text/plain').slice(0, 3))}`);
        // The page also asks its own service the value of each position, once per position however many games reach it.
        const all = questions.map((q) => ({ ...q, json: JSON.parse(q.body) }));
        const grading = all.filter((q) => q.json.action === 'play-turn' && !('game-id' in q.json));
        assert(grading.length > 0 && grading.length <= 18 && grading.every((q) => q.url === `${base1}/`) &&
          new Set(grading.map((q) => q.body)).size === grading.length, `grading questions: ${grading.length}`);
        const turns = all.filter((q) => q.json.action === 'play-turn' && 'game-id' in q.json);
        const inits = all.length - turns.length - grading.length;
        assert(inits === 2, `expected one init per bot, saw ${inits}`);
        assert(turns.length === 20 * 9, `expected 180 turns for 20 drawn games, saw ${turns.length}`);
        const games = new Map();
        for (const q of turns) {
          const j = q.json;
          assert(j.game === 'tictactoe' && j.players === 2 && typeof j['game-id'] === 'string' && j['game-id'],
            `question ${q.body}`);
          const n = Object.keys(j.board).length;
          assert(Object.entries(j.board).every(([k, v]) => CELLS.includes(k) && (v === 'X' || v === 'O')), `board ${q.body}`);
          assert(j['player-index'] === n % 2 && j.you === (n % 2 ? 'O' : 'X'), `wrong mover in ${q.body}`);
          if (!games.has(j['game-id'])) games.set(j['game-id'], []);
          games.get(j['game-id']).push(q);
        }
        assert(games.size === 20, `saw ${games.size} game ids`);
        [...games.values()].forEach((qs, i) => {
          const starter = qs.find((q) => Object.keys(q.json.board).length === 0);
          const want = i % 2 === 0 ? `${base1}/` : `${base2}/`;
          assert(starter && starter.url === want, `game ${i + 1} started by ${starter && starter.url}, expected ${want}`);
          assert(qs.every((q) => q.url === (q.json['player-index'] === 0 ? want : (want === `${base1}/` ? `${base2}/` : `${base1}/`))),
            `game ${i + 1}: a bot was asked out of turn`);
        });
        await page.screenshot({ path: path.join(OUT, 'bot-vs-bot.png'), fullPage: true });
      });
    });

    await check('bot against bot: the numbers of the form are checked at their fields, and a running match can be stopped', async () => {
      await withPage('match-stop', {}, async (page) => {
        await openArena(page, base1);
        let posts = 0;
        page.on('request', (r) => { if (r.method() === 'POST') posts++; });
        // Each field is refused, never rounded or clamped in silence, and takes its good values.
        const fields = [
          ['#games-per-pairing', ['0', '1001', '2.5', ''], '10', /1 to 1000/],
          ['#match-timeout', ['', '0', '0.1', '121', '500'], '10', /0\.2 to 120/],
          ['#games-at-once', ['0', '17', '2.5', ''], '4', /1 to 16/],
        ];
        for (const [id, bads, good, range] of fields) {
          for (const bad of bads) {
            await page.fill(id, bad);
            await page.click('#start-tournament');
            const s = await page.$eval('#match-status', (e) => ({ state: e.dataset.state, text: e.textContent }));
            assert(s.state === 'error' && range.test(s.text), `${id} ${JSON.stringify(bad)}: ${s.state}: ${s.text}`);
            const field = await page.$eval(id, (i) => [i.getAttribute('aria-invalid'), document.getElementById(`${i.id}-error`).textContent,
              document.activeElement === i, i.value]);
            assert(field[0] === 'true' && range.test(field[1]) && field[2] && field[3] === bad, `${id} ${JSON.stringify(bad)}: the field says ${field}`);
          }
          await page.fill(id, good);
        }
        assert(posts === 0, `an invalid form still sent ${posts} requests`);
        assert(await page.$eval('#tournament', (e) => e.dataset.state) === 'idle', 'a refused form changed the tournament\'s state');
        await page.fill('#games-per-pairing', '1000');
        await page.evaluate(() => {
          window.live = [];
          const s = document.getElementById('match-announce');
          new MutationObserver(() => window.live.push(s.textContent)).observe(s, { childList: true, characterData: true, subtree: true });
        });
        await page.click('#start-tournament');
        await page.waitForFunction(() => document.getElementById('match-progress').value >= 2, null, { timeout: STEP_MS });
        // The line seen says what the tables say whenever it is read: the games played and the leaders by rank.
        for (let i = 0; i < 6; i++) {
          await sleep(1000);
          const seen = await page.evaluate(() => ({
            line: document.getElementById('match-status').textContent,
            done: [...document.querySelectorAll('#leaderboard [data-col="played"]')].reduce((n, td) => n + Number(td.textContent), 0) / 2,
            first: [...document.querySelectorAll('#leaderboard tbody tr')].filter((tr) => tr.querySelector('[data-col="rank"]').textContent === '1')
              .map((tr) => tr.dataset.letter).join(', '),
          }));
          const m = /^(\d+) of 1000 games played\. (?:Leading: bot ([A-H]) \(.*\) with \d+ points? from \d+ games?|Sharing the lead with \d+ points?: bots ([A-H, ]+))\.$/.exec(seen.line);
          assert(m && Number(m[1]) === seen.done && (m[2] || m[3]) === seen.first, `the status line and the tables: ${JSON.stringify(seen)}`);
        }
        // Games end many times a second; the live region says so once, then every few seconds.
        await sleep(500);
        const live = await page.evaluate(() => window.live);
        assert(live.length >= 2 && live.length <= 3 && /games played\. (Leading: bot [AB] \(.*\) with \d+ points from \d+ games|Sharing the lead with \d+ points: bots A, B)\./.test(live.at(-1)),
          `the live region changed ${live.length} times in 6.5 s: ${JSON.stringify(live)}`);
        assert(await page.$eval('#tournament', (e) => e.dataset.state) === 'running', 'the tournament is not running');
        assert(await page.isDisabled('#start-tournament') && await page.isDisabled('#url-a'), 'the form stays editable during a match');
        await page.click('#stop-match');
        await page.waitForFunction(() => document.getElementById('tournament').dataset.state === 'stopped', null, { timeout: STEP_MS });
        const done = await page.$eval('#match-progress', (p) => p.value);
        const t = await tally(page);
        assert(done >= 2 && done < 1000 && t.aWins + t.bWins + t.draws === done && t.forfeits === 0, `stopped after ${done}: ${t.text}`);
        assert(!await page.isDisabled('#start-tournament') && await page.isDisabled('#stop-match'), 'buttons not reset after stop');
        // Stop had the focus and disabled itself: the focus goes to Start, not to the page.
        assert(await page.evaluate(() => document.activeElement.id) === 'start-tournament', 'focus after Stop');
        const played = await page.$$eval('#leaderboard [data-col="played"]', (tds) => tds.map((td) => Number(td.textContent)));
        assert(played.reduce((a, b) => a + b, 0) === 2 * done, `games played per bot ${played} after ${done} games`);
        // While it ran the list held only the newest games; stopped, it lists every one, newest first.
        const listed = await page.$$eval('#games li', (lis) => lis.map((li) => Number(li.dataset.game)));
        assert(listed.length === done && listed.every((k, i) => k === done - i) && await page.isHidden('#games-more'),
          `${listed.length} games listed after ${done}, from ${listed[0]} to ${listed.at(-1)}`);
        const [d] = await Promise.all([page.waitForEvent('download'), page.click('#tournament a[download$=".json"]')]);
        const json = JSON.parse(fs.readFileSync(await d.path(), 'utf8'));
        assert(json.state === 'stopped' && json.gamesPlayed === done && json.games.length === done && json.plannedGames === 1000 &&
          !isNaN(Date.parse(json.finishedAt)), `the export of a stopped tournament: ${JSON.stringify({ ...json, games: json.games.length })}`);
        const settled = posts;
        await sleep(300);
        assert(posts === settled, 'requests went on after the match was stopped');
      });
    });

    await check('forfeit: a bot that answers a taken cell loses, and the page says so', async () => {
      await withPage('forfeit-taken', {}, async (page) => {
        await openArena(page, base1);
        await setupGame(page, { mark: 'X', first: 'human', url: `${baseS}/taken` });
        assert(await page.textContent('#bot-name') === 'StandIn-taken', 'the stand-in\'s name is not shown');
        await clickCell(page, '1-1');
        await waitState(page, ['over']);
        const st = await status(page);
        assert(st.result === 'bot-forfeit', `status: ${st.result} ${st.text}`);
        assert(/StandIn-taken forfeits/.test(st.text) && /1-1/.test(st.text) && /taken/.test(st.text),
          `status does not say who forfeited and why: ${st.text}`);
        const board = await readBoard(page);
        assert(JSON.stringify(board) === '{"1-1":"X"}', `the forfeited move reached the board: ${JSON.stringify(board)}`);
        await page.screenshot({ path: path.join(OUT, 'forfeit-human-game.png'), fullPage: true });
        // The board takes no more moves once the game is over.
        await page.click('#board [data-cell="0-0"]', { force: true });
        assert(JSON.stringify(await readBoard(page)) === '{"1-1":"X"}', 'the board took a move after the game ended');
      });
      await withPage('forfeit-match', {}, async (page) => {
        await openArena(page, base1);
        await runMatch(page, { urlB: `${baseS}/taken`, games: 2 });
        const t = await tally(page);
        assert(t.forfeits === 2 && t.draws === 0 && t.aWins === 2 && t.bWins === 0, `tally: ${t.text}`);
        assert(t.reasons.length >= 1 && t.reasons.every((r) => r.side === 'b' && /StandIn-taken/.test(r.text) && /which is taken by [XO]/.test(r.text)),
          `forfeit reasons: ${t.text}`);
        await page.screenshot({ path: path.join(OUT, 'forfeit-match.png'), fullPage: true });
      });
    });

    await check('forfeit reasons: off the board, not a move, HTTP error, closed connection, time-out', async () => {
      const cases = [
        ['off-board', /played 3-1, which is off the board/],
        ['not-a-move', /answered "Error play-turn", which is not a move/],
        ['status-500', /answered with HTTP status 500/],
        ['close', /closed the connection without an answer/],
        ['slow', /gave no answer within 1 s/],
      ];
      await withPage('forfeit-reasons', { allowNetErrors: true }, async (page) => {
        await openArena(page, base1);
        for (const [mode, reason] of cases) {
          await runMatch(page, { urlB: `${baseS}/${mode}`, games: 2, timeout: 1 });
          const t = await tally(page);
          assert(t.forfeits === 2 && t.aWins === 2 && t.bWins + t.draws === 0, `${mode}: tally ${t.text}`);
          // One line per kind of fault, however the texts differ.
          assert(t.reasons.length === 1 && t.reasons[0].side === 'b' && t.reasons[0].count === 2 && reason.test(t.reasons[0].text),
            `${mode}: reasons ${t.text}`);
          // A question left unanswered counts as the time-out in the answer times.
          const ms = await page.$eval('#leaderboard tr[data-letter="B"]', (tr) => ['median-ms', 'max-ms'].map((c) => tr.querySelector(`[data-col="${c}"]`).textContent));
          if (mode === 'slow') assert(ms.every((m) => m === '≥ 1000'), `${mode}: answer times ${ms}`);
          else if (mode !== 'close' && mode !== 'no-cors') assert(ms.every((m) => /^\d+(\.\d)?$/.test(m)), `${mode}: answer times ${ms}`);
        }
        // The same faults end a game against a human, and the status says why.
        await openSettings(page);
        await page.fill('#play-timeout', '1');
        for (const [mode, reason] of cases) {
          await setupGame(page, { mark: 'O', first: 'bot', url: `${baseS}/${mode}` });
          const st = await status(page);
          assert(st.result === 'bot-forfeit' && reason.test(st.text), `${mode}: status ${st.result}: ${st.text}`);
        }
        // Three ways of not answering, three messages: no Access-Control-Allow-Origin, nothing on the port, a closed connection (above).
        const noCors = /without the header field Access-Control-Allow-Origin.*must send Access-Control-Allow-Origin: \*/;
        await fillTournament(page, { urls: [undefined, `${baseS}/no-cors`], games: 1 });
        await page.click('#start-tournament');
        await page.waitForFunction(() => document.getElementById('tournament').dataset.state === 'error');
        const refused = await page.textContent('#match-status');
        assert(noCors.test(refused), `a bot without Access-Control-Allow-Origin: ${refused}`);
        await setupGame(page, { mark: 'X', first: 'human', url: `${baseS}/no-cors` });
        const nc = await status(page);
        assert(nc.result === 'error' && noCors.test(nc.text), `no-cors bot against a human: ${nc.text}`);
        // A bot that is not there cannot start a game.
        const dead = await freePort();
        await setupGame(page, { mark: 'X', first: 'human', url: `http://127.0.0.1:${dead}/` });
        const st = await status(page);
        assert(st.result === 'error' && /cannot play: it could not be reached: nothing accepted the connection/.test(st.text), `dead bot: ${st.result}: ${st.text}`);
      });
    });

    await check('tournament: three services and a bot that plays a taken cell, leaderboard, chart, games, replay, exports', async () => {
      const N = 4;
      await withPage('tournament', {}, async (page) => {
        await openArena(page, base1);
        assert(await page.$eval('#tournament', (e) => e.dataset.state) === 'idle', 'the tournament section is not idle at load');
        const urls = [`${base1}/`, `${base2}/`, base3, `${baseS}/taken`];
        await fillTournament(page, { urls, games: N });
        // Every change of the live region and of the section's state, with its time.
        await page.evaluate(() => {
          window.seen = { live: [], states: [] };
          const t0 = performance.now();
          new MutationObserver(() => window.seen.live.push([performance.now() - t0, document.getElementById('match-announce').textContent]))
            .observe(document.getElementById('match-announce'), { childList: true, characterData: true, subtree: true });
          new MutationObserver(() => window.seen.states.push(document.getElementById('tournament').dataset.state))
            .observe(document.getElementById('tournament'), { attributes: true, attributeFilter: ['data-state'] });
        });
        // Started from the keyboard: the focus moves to Stop, then back to Start, never to the page.
        await page.focus('#start-tournament');
        await page.keyboard.press('Enter');
        const focusRunning = await page.evaluate(() => document.activeElement.id);
        await waitTournamentEnd(page);
        const focusDone = await page.evaluate(() => document.activeElement.id);
        assert(focusRunning === 'stop-match' && focusDone === 'start-tournament', `focus while running ${focusRunning}, after ${focusDone}`);
        const seen = await page.evaluate(() => window.seen);
        assert(JSON.stringify(seen.states) === '["running","done"]', `section states: ${seen.states}`);
        const lasted = seen.live.length ? seen.live.at(-1)[0] : 0;
        assert(seen.live.length <= 2 + Math.ceil(lasted / 4000), `the live region changed ${seen.live.length} times in ${Math.round(lasted)} ms`);
        assert(/start/i.test(seen.live[0][1]) && /over/i.test(seen.live.at(-1)[1]), `announcements: ${JSON.stringify(seen.live)}`);

        const games = 6 * N;
        const rows = await leaderboard(page);
        assert(JSON.stringify(rows.map((r) => r.url).sort()) === JSON.stringify([...urls].sort()), `rows: ${rows.map((r) => r.url)}`);
        for (let i = 1; i < rows.length; i++) assert(rows[i - 1].points >= rows[i].points, `not in rank order: ${JSON.stringify(rows)}`);
        // The three services tie on points, wins and forfeits: they share rank 1, and the next rank is 4.
        assert(rows.map((r) => r.rank).join() === '1,1,1,4', `ranks ${rows.map((r) => r.rank)}`);
        const last = rows.at(-1);
        assert(last.url === `${baseS}/taken` && last.points === 0 && last.forfeits === 3 * N && last.wins + last.draws + last.losses === 0,
          `the stand-in: ${JSON.stringify(last)}`);
        for (const r of rows.slice(0, 3)) {
          assert(r.name === BOT_NAME && r.losses === 0 && r.forfeits === 0 && r.wins === N && r.draws === 2 * N && r.points === 4 * N,
            `a service: ${JSON.stringify(r)}`);
        }
        for (const r of rows) assert(r.wins + r.draws + r.losses + r.forfeits === 3 * N, `games of ${r.url}: ${JSON.stringify(r)}`);
        const sum = (k) => rows.reduce((a, r) => a + r[k], 0);
        assert(sum('wins') === sum('losses') + sum('forfeits') && sum('draws') === 2 * (games - sum('wins')) && sum('points') === 2 * games,
          `sums do not match ${games} games: ${JSON.stringify(rows)}`);

        const items = await page.$$eval('#games li', (lis) => lis.map((li) => ({ no: Number(li.dataset.game), result: li.dataset.result, text: li.textContent })));
        assert(items.length === games && new Set(items.map((i) => i.no)).size === games, `${items.length} games listed`);
        assert(items.filter((i) => i.result === 'forfeit').length === 3 * N && items.filter((i) => i.result === 'draw').length === 3 * N,
          `results listed: ${JSON.stringify(items.map((i) => i.result))}`);
        assert(items.filter((i) => i.result === 'forfeit').every((i) => /D forfeited: it played [0-2]-[0-2] \(.*\), which is taken by [XO]/.test(i.text)),
          `forfeits not named: ${items.find((i) => i.result === 'forfeit').text}`);

        const chart = await page.$eval('#tournament-chart svg', (svg) => ({
          name: [...(svg.getAttribute('aria-labelledby') || '').split(' ')].map((id) => document.getElementById(id)?.textContent || '').join(' '),
          bars: [...svg.querySelectorAll('g')].map((g) => Object.fromEntries([...g.querySelectorAll('rect[data-kind]')]
            .map((r) => [r.dataset.kind, Number(r.getAttribute('width'))]))),
        }));
        assert(chart.bars.length === 4 && Object.keys(chart.bars[3]).join() === 'forfeit' && chart.bars.slice(0, 3).every((b) => b.win > 0 && b.draw > 0 && !b.loss),
          `chart bars: ${JSON.stringify(chart.bars)}`);
        assert(/D \(StandIn-taken\): 0 wins, 0 draws, 0 losses, 12 forfeits/.test(chart.name), `chart name: ${chart.name}`);

        // "F" means one thing on the page: games the bot forfeited.
        const fs_ = await page.$$eval('abbr', (as) => as.filter((a) => a.textContent === 'F').map((a) => a.title));
        assert(fs_.length >= 1 && fs_.every((t) => t === 'Forfeited'), `columns named F: ${fs_}`);
        // The stand-in's forfeits differ in their texts (cells, marks) but are one kind: one line.
        const reasons = (await tally(page)).reasons;
        assert(reasons.length === 1 && reasons[0].kind === 'taken' && reasons[0].count === 3 * N && /which is taken by [XO]/.test(reasons[0].text),
          `forfeit list: ${JSON.stringify(reasons)}`);

        // The games list is one tab stop; the arrow keys pick games and step through them.
        const stops = await page.$$eval('#games button', (bs) => bs.filter((b) => b.tabIndex === 0).length);
        assert(stops === 1, `${stops} tab stops in the games list`);
        const second = await page.$eval('#games button[tabindex="0"]', (b) => (b.closest('li').nextElementSibling || b.closest('li').previousElementSibling).dataset.game);
        await page.focus('#games button[tabindex="0"]');
        await page.keyboard.press(await page.$eval('#games button[tabindex="0"]', (b) => b.closest('li').nextElementSibling) ? 'ArrowDown' : 'ArrowUp');
        const picked = await page.evaluate(() => ({ game: document.activeElement.closest('li')?.dataset.game,
          current: document.querySelector('#games li[aria-current]')?.dataset.game, stops: [...document.querySelectorAll('#games button')].filter((b) => b.tabIndex === 0).length }));
        assert(picked.game === second && picked.current === picked.game && picked.stops === 1, `after ArrowDown: ${JSON.stringify(picked)}`);
        await page.keyboard.press('ArrowLeft');
        const stepped = await page.textContent('#last-result');
        const movesOf = Number(/of (\d+)/.exec(stepped)?.[1]);
        assert(new RegExp(`^Game ${second}: .*Move ${movesOf - 1} of ${movesOf}`).test(stepped), `ArrowLeft in the list: ${stepped}`);

        // Replay a drawn game step by step on the small board.
        const drawn = items.find((i) => i.result === 'draw');
        await page.click(`#games li[data-game="${drawn.no}"] button`);
        const marks = () => page.$$eval('#match-board [data-match-cell]', (els) => els.filter((e) => e.dataset.mark).length);
        assert(await marks() === 9, 'the replay does not start at the final position');
        await page.getByRole('button', { name: 'Start', exact: true }).click();
        assert(await marks() === 0 && await page.isDisabled('#replay-back'), 'Start does not show the empty board');
        for (let k = 1; k <= 3; k++) await page.getByRole('button', { name: /Next/ }).click();
        assert(await marks() === 3 && /Move 3 of 9/.test(await page.textContent('#last-result')), `after three steps: ${await page.textContent('#last-result')}`);
        await page.getByRole('button', { name: /Back/ }).click();
        assert(await marks() === 2, 'Back does not take a move back');
        // Arrow keys in the replay bar; a button that reaches the end hands the focus on.
        await page.keyboard.press('ArrowRight');
        assert(await marks() === 3, 'ArrowRight in the replay bar does not step');
        await page.focus('#replay-next');
        for (let k = 3; k < 9; k++) await page.keyboard.press('Enter');
        const atEnd = await page.evaluate(() => ({ id: document.activeElement.id, next: document.getElementById('replay-next').disabled }));
        assert(atEnd.next && atEnd.id === 'replay-back', `at the end of the replay the focus is on ${atEnd.id || document.activeElement}`);
        await page.keyboard.press('Home');
        assert(await marks() === 0, 'Home in the replay bar does not go to the start');
        await page.screenshot({ path: path.join(OUT, 'tournament-desktop.png'), fullPage: true });

        // Exports: JSON and CSV made in the page agree with the leaderboard.
        const download = async (id) => {
          const [d] = await Promise.all([page.waitForEvent('download'), page.click(id)]);
          return fs.readFileSync(await d.path(), 'utf8');
        };
        const json = JSON.parse(await download('#export-json'));
        assert(json.state === 'done' && json.plannedGames === games && json.gamesPlayed === games && !isNaN(Date.parse(json.finishedAt)),
          `JSON export head: ${JSON.stringify({ ...json, games: undefined, bots: undefined })}`);
        assert(json.games.length === games && json.bots.map((b) => `${b.url}:${b.rank}:${b.points}:${b.forfeits}`).join() ===
          rows.map((r) => `${r.url}:${r.rank}:${r.points}:${r.forfeits}`).join(), `JSON export: ${JSON.stringify(json.bots)}`);
        const csv = (await download('#export-csv')).trim().split(/\r?\n/);
        assert(csv.length === games + 1 && csv[0].startsWith('game,') && csv.slice(1).filter((l) => /,forfeit,/.test(l)).length === 3 * N,
          `games CSV: ${csv.slice(0, 3).join(' / ')}`);
        const standings = (await download('#export-standings')).trim().split(/\r?\n/);
        assert(standings.length === 5 && standings[4].includes(`${baseS}/taken`), `leaderboard CSV: ${standings.join(' / ')}`);
        assert(standings.slice(1).map((l) => l.split(',')[0]).join() === rows.map((r) => r.rank).join(), `CSV ranks: ${standings.join(' / ')}`);
      });
    });

    await check('a bot that fails init: the tournament waits, then starts without it or scores its games as forfeits', async () => {
      await withPage('init-fails', {}, async (page) => {
        await openArena(page, base1);
        const asked = [];
        page.on('request', (r) => { if (r.url().endsWith('/no-init')) asked.push(JSON.parse(r.postData()).action); });
        await fillTournament(page, { urls: [`${base1}/`, `${base2}/`, `${baseS}/no-init`], games: 2 });
        for (const [button, bots, cForfeits] of [['#start-without', 2, null], ['#forfeit-dropped', 3, 4]]) {
          await page.click('#start-tournament');
          await page.waitForFunction(() => document.getElementById('tournament').dataset.state === 'error');
          const held = await page.evaluate(() => ({ text: document.getElementById('match-status').textContent,
            shown: !document.getElementById('init-failed').hidden, focus: document.activeElement.id }));
          assert(/bot C at .*\/no-init answered "Error init" to init/.test(held.text) && held.shown && held.focus === 'start-without',
            `held back: ${JSON.stringify(held)}`);
          await page.click(button);
          await waitTournamentEnd(page);
          const rows = await leaderboard(page);
          assert(rows.length === bots, `${button}: ${rows.length} bots in the leaderboard`);
          if (cForfeits) {
            const c = rows.find((r) => r.url === `${baseS}/no-init`);
            const t = await tally(page);
            assert(c.rank === 3 && c.forfeits === cForfeits && c.points === 0 && t.reasons.length === 1 && t.reasons[0].kind === 'dropped' &&
              /dropped from the tournament: at the start it answered "Error init"/.test(t.reasons[0].text), `dropped bot: ${JSON.stringify(c)} ${t.text}`);
          }
        }
        assert(asked.every((a) => a === 'init'), `the dropped bot was asked ${asked.join(', ')}`);
      });
    });

    await check('games at once: that many games in play, each one question at a time, and the time left estimated', async () => {
      await withPage('at-once', {}, async (page) => {
        await openArena(page, base1);
        await page.evaluate(() => {
          window.labels = [];
          new MutationObserver(() => window.labels.push(document.getElementById('progress-label').textContent))
            .observe(document.getElementById('progress-label'), { childList: true, characterData: true, subtree: true });
        });
        const urls = [`${base1}/`, `${base2}/`, `${base3}/`, `${baseS}/lag`];
        for (const [atOnce, games, most] of [[4, 4, (n) => n >= 3], [1, 1, (n) => n === 1]]) {
          await post(standIn.port, '/lag-stats', '{}');
          await fillTournament(page, { urls, games });
          await page.fill('#games-at-once', String(atOnce));
          await page.click('#start-tournament');
          await waitTournamentEnd(page);
          const stats = JSON.parse((await post(standIn.port, '/lag-stats', '{}')).body);
          assert(most(stats.maxInFlight), `${atOnce} at once: the slow bot saw ${stats.maxInFlight} questions at once`);
          const rows = await leaderboard(page);
          assert(rows.every((r) => r.played === 3 * games && r.losses === 0 && r.forfeits === 0), `${atOnce} at once: ${JSON.stringify(rows)}`);
        }
        const labels = await page.evaluate(() => window.labels);
        assert(labels.some((l) => /in play: \d+, \d+, \d+/.test(l)) && labels.some((l) => /about \d+ seconds? left/.test(l)),
          `progress labels: ${JSON.stringify(labels.slice(0, 8))}`);
      });
    });

    await check('openings: two perfect bots play each opening with both colours, so their games differ, and the opening is in the record', async () => {
      await withPage('openings', {}, async (page) => {
        await openArena(page, base1);
        const questions = [];
        page.on('request', (r) => { if (r.method() === 'POST' && r.url() === `${base2}/`) questions.push(JSON.parse(r.postData())); });
        await page.selectOption('#openings', 'two');
        await fillTournament(page, { urls: [`${base1}/`, `${base2}/`], games: 10 });
        await page.click('#start-tournament');
        await waitTournamentEnd(page);
        const json = JSON.parse(await download(page, 'a[download$=".json"]'));
        const openings = new Set(['0-0 1-1', '0-1 0-0', '0-1 1-1', '0-1 2-1', '1-1 0-0']);
        const played = json.games.map((g) => ({ key: `${g.opening.join(' ')}|${g.x}`, line: [...g.opening, ...g.moves.map((m) => m.cell)].join(' '), g }));
        assert(json.settings.openings === 'two' && json.games.length === 10 && json.games.every((g) => g.result === 'draw' && openings.has(g.opening.join(' '))),
          `games ${JSON.stringify(json.games.map((g) => [g.opening, g.result]))}`);
        // Ten games: the five openings, each with both colours. Two copies of one program play the
        // same game whichever holds X, so it is the openings that make the games differ.
        assert(new Set(played.map((p) => p.key)).size === 10, `openings and colours ${played.map((p) => p.key)}`);
        assert(new Set(played.map((p) => p.line)).size >= 5, `games alike: ${played.map((p) => p.line).join(' / ')}`);
        assert(played.every((p) => p.g.moves.length === 7 && p.g.moves[0].mark === 'X'), 'X moves first after a two-move opening');
        // The bots are asked from the opening on, never to play its marks.
        const firsts = questions.filter((q) => q.action === 'play-turn' && 'game-id' in q && Object.keys(q.board).length === 2);
        assert(firsts.length === json.games.filter((g) => g.o === 'A').length, `questions from the opening: ${firsts.length}`);
        // The replay starts on the opening.
        await page.click('#games li[data-game="3"] button');
        await page.click('#replay-first');
        const start = await page.evaluate(() => ({ text: document.getElementById('last-result').textContent,
          marks: [...document.querySelectorAll('#match-board [data-match-cell]')].filter((c) => c.dataset.mark).length }));
        const third = json.games.find((g) => g.game === 3);
        assert(start.marks === 2 && start.text.includes(`opening X ${third.opening[0]}, O ${third.opening[1]}`), `replay start: ${JSON.stringify(start)}`);
        // Opened again, the file gives the same games and openings.
        await page.setInputFiles('#import-results', { name: 'openings.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify(json)) });
        await page.waitForFunction(() => /Opened openings\.json/.test(document.getElementById('match-status').textContent));
        const again = JSON.parse(await download(page, 'a[download$=".json"]'));
        assert(JSON.stringify(again.games.map((g) => g.opening)) === JSON.stringify(json.games.map((g) => g.opening)), 'openings after opening the file');
      });
    });

    await check('ranges between bots, W/D/L by colour, and the sequential test deciding for a clearly better bot', async () => {
      await withPage('sprt', {}, async (page) => {
        await openArena(page, base1);
        const urls = [`${base1}/`, `${base2}/`, `${baseS}/first-free`];
        await page.selectOption('#openings', 'one');
        await fillTournament(page, { urls, games: 20 });
        await page.fill('#games-at-once', '1');
        await page.click('#start-tournament');
        // The test is set while the league plays: it counts the games already played as well.
        await page.waitForFunction(() => document.querySelectorAll('#sprt-b option').length === 3);
        await page.selectOption('#sprt-b', '2');
        for (const [id, v] of [['#sprt-elo0', '0'], ['#sprt-elo1', '200'], ['#sprt-alpha', '0.05'], ['#sprt-beta', '0.05']]) await page.fill(id, v);
        await waitTournamentEnd(page);
        const json = JSON.parse(await download(page, 'a[download$=".json"]'));
        const letter = Object.fromEntries(json.bots.map((b) => [b.url, b.letter]));
        const [A, , C] = urls.map((u) => letter[u]);
        // The test as the page shows it, and as the games give it (one game at a time: in number order).
        const shown = await page.$eval('#sprt-state', (e) => ({ ...e.dataset, text: e.textContent }));
        const mine = json.games.filter((g) => [g.x, g.o].sort().join() === [A, C].sort().join());
        const scores = mine.map((g) => (g.result === 'draw' ? 0.5 : g.winner === A ? 1 : 0));
        const p = { elo0: 0, elo1: 200, alpha: 0.05, beta: 0.05 };
        const seq = Sprt.sequence(scores, p);
        const counts = [0, 0, 0];
        scores.forEach((x) => counts[x * 2]++);
        assert(shown.decided === 'H1' && Number(shown.decidedAt) === seq.at && Number(shown.games) === 20 &&
          Math.abs(Number(shown.llr) - Sprt.llr(counts, 'trinomial', 0, 200)) < 1e-3 && /Decided after \d+ games: H1/.test(shown.text),
          `SPRT shown ${JSON.stringify(shown)}, own ${JSON.stringify(seq)} from ${counts}`);
        // Wald's figure at the rates the games came out with, and the last game's step past the bound.
        const expected = Sprt.expectedGames(counts.map((n) => n / scores.length), p);
        assert(seq.at <= Math.ceil(expected) + 1, `decided after ${seq.at} games, Wald's estimate ${expected.toFixed(2)}`);
        // The pentanomial model: each opening's two games, colours swapped, as one pair.
        await page.selectOption('#sprt-model', 'pentanomial');
        const penta = await page.$eval('#sprt-state', (e) => ({ ...e.dataset, text: e.textContent }));
        const pairCounts = [0, 0, 0, 0, 0];
        for (let i = 0; i + 1 < mine.length; i += 2) {
          assert(mine[i].opening.join() === mine[i + 1].opening.join() && mine[i].x === mine[i + 1].o, `games ${mine[i].game} and ${mine[i + 1].game} are not a pair`);
          pairCounts[(scores[i] + scores[i + 1]) * 2]++;
        }
        assert(Math.abs(Number(penta.llr) - Sprt.llr(pairCounts, 'pentanomial', 0, 200)) < 1e-3 && /\(10 pairs\)/.test(penta.text) && penta.decided === 'H1',
          `pentanomial shown ${JSON.stringify(penta)}, pairs ${pairCounts}`);
        // Two perfect bots draw every game: -0.733 a game at elo1 = 200, H0 in the 5th.
        await page.selectOption('#sprt-model', 'trinomial');
        await page.selectOption('#sprt-b', '1');
        const level = await page.$eval('#sprt-state', (e) => ({ ...e.dataset, text: e.textContent }));
        assert(level.decided === 'H0' && level.decidedAt === '5' && /Decided after 5 games: H0/.test(level.text), `A against B: ${JSON.stringify(level)}`);
        // The table of pairs: the page's figures are those of the fit's covariance.
        const t = League.newTournament(json.bots.slice().sort((a, b) => a.letter.localeCompare(b.letter))
          .map((b) => ({ letter: b.letter, entered: b.url, url: b.url })), { perPairing: 20, timeout: 10000, atOnce: 1 });
        const at = (l) => t.bots.findIndex((b) => b.letter === l);
        for (const g of json.games) {
          const sg = League.scheduledGame(t, g.game, 0, at(g.x), at(g.o), g.opening);
          Object.assign(sg, { result: g.result, winner: g.winner === null ? null : at(g.winner), forfeit: null });
          League.finishGame(t, sg);
        }
        const fit = League.fitRatings(t);
        const rows = await page.$$eval('#pairs tbody tr', (trs) => trs.map((tr) => ({ pair: tr.dataset.pair,
          diff: Number(tr.querySelector('[data-col=diff]').dataset.value), error: Number(tr.querySelector('[data-col=diff]').dataset.error),
          los: Number(tr.querySelector('[data-col=los]').dataset.value) })));
        assert(rows.length === 3 && JSON.stringify(rows.map((r) => [r.pair, r.diff, r.error])) ===
          JSON.stringify(json.pairs.map((q) => [`${q.a}-${q.b}`, q.difference, q.range95])), `pairs ${JSON.stringify(rows)}, file ${JSON.stringify(json.pairs)}`);
        for (const r of rows) {
          const [a, b] = r.pair.split('-').map(at);
          const c = Pairs.compare(fit.map((q) => q.rating), fit.map((q) => q.cov), a, b);
          assert(Math.abs(c.diff - r.diff) < 0.06 && Math.abs(c.error - r.error) < 0.06 && Math.abs(c.los - r.los) < 1e-5 && r.diff >= 0,
            `pair ${r.pair}: page ${JSON.stringify(r)}, own ${JSON.stringify(c)}`);
        }
        const sure = rows.find((r) => r.pair === `${A}-${C}`) || rows.find((r) => r.pair.endsWith(C));
        const even = rows.find((r) => !r.pair.includes(C));
        const own = Math.min(...fit.map((q) => q.error));
        assert(sure.los > 0.99 && even.error < own, `A over C ${JSON.stringify(sure)}; the two perfect bots ±${even.error} against a bot's own ±${own}`);
        // The cross table's W/D/L holding X and holding O, from the games.
        const cells = await page.$$eval('#crosstable tr[data-bot-url] td[data-against]', (tds) => tds.map((td) => ({
          row: td.closest('tr').dataset.botUrl, col: td.dataset.against, x: td.dataset.x, o: td.dataset.o, text: td.textContent })));
        for (const c of cells) {
          const r = letter[c.row], o = letter[c.col];
          const tallyOf = (mark) => {
            const n = [0, 0, 0, 0];
            for (const g of json.games) {
              if (g[mark] !== r || g[mark === 'x' ? 'o' : 'x'] !== o) continue;
              n[g.result === 'draw' ? 1 : g.winner === r ? 0 : g.forfeit === r ? 3 : 2]++;
            }
            return n.join(' ');
          };
          const file = json.crossTable.find((row) => row.letter === r).byColour[o];
          const fromFile = (k) => [file[k].wins, file[k].draws, file[k].losses, file[k].forfeits].join(' ');
          assert(c.x === tallyOf('x') && c.o === tallyOf('o') && fromFile('asX') === c.x && fromFile('asO') === c.o,
            `cross table ${r} against ${o}: X ${c.x}, O ${c.o}; own ${tallyOf('x')}, ${tallyOf('o')}; file ${JSON.stringify(file)}`);
        }
        assert(cells.length === 6 && cells.every((c) => /X \d+\/\d+\/\d+O \d+\/\d+\/\d+/.test(c.text)), `cells ${JSON.stringify(cells)}`);
        // Each bot holds X in half its games: 20 a pairing, both colours of every opening.
        assert(json.bots.every((b) => json.games.filter((g) => g.x === b.letter).length === 20), 'X shared out');
      });
    });

    await check('a fair clock: the time-out counts from the send, so sixteen games at once change no result', async () => {
      await withPage('fair-clock', {}, async (page) => {
        await openArena(page, base1);
        // Both bots behind one origin: sixteen games ask more at once than the browser sends to one origin.
        await fillTournament(page, { urls: [`${baseS}/late-900`, `${baseS}/first-free`], games: 16, timeout: 1.2 });
        await page.fill('#games-at-once', '16');
        await page.click('#start-tournament');
        await waitTournamentEnd(page);
        const rows = await leaderboard(page);
        assert(rows.every((r) => r.played === 16 && r.forfeits === 0) && rows[0].url === `${baseS}/late-900`,
          `a bot answering in 0.9 s with 1.2 s to answer, 16 at once: ${JSON.stringify(rows.map(({ url, points, forfeits }) => ({ url, points, forfeits })))}`);
        // The answer times count from the send too: no 0.9 s answer is taken for a slower one.
        const times = await page.$eval(`#leaderboard tr[data-bot-url="${baseS}/late-900"] [data-col="max-ms"]`, (td) => td.textContent);
        assert(Number(times) < 1200, `the 0.9 s bot's longest answer is ${times} ms`);
        // The list's tab stop is the newest game.
        const stop = await page.$eval('#games button[tabindex="0"]', (b) => Number(b.parentNode.dataset.game));
        assert(stop === 16, `the games list's tab stop is game ${stop}, not the newest, 16`);
        // Deterministic bots, one slow against a tight time-out: the same standings at 16, 4 and 1 at once.
        const urls = [`${baseS}/late-300`, `${baseS}/first-free`, `${baseS}/taken`];
        const standings = {};
        for (const n of [16, 4, 1]) {
          await fillTournament(page, { urls, games: 4, timeout: 0.5 });
          await page.fill('#games-at-once', String(n));
          await page.click('#start-tournament');
          await waitTournamentEnd(page);
          standings[n] = (await leaderboard(page)).map((r) => `${r.url} ${r.rank}: ${r.points} points, ${r.forfeits} forfeits`).join('; ');
          // Games in play side by side end out of order; the forfeit list gives their numbers in order.
          const lists = await page.$$eval('#forfeit-list li', (lis) => lis.map((li) => li.textContent));
          for (const text of lists) {
            const m = /forfeited (?:game (\d+)|\d+ games \(([^)]*)\))/.exec(text);
            const nos = m ? (m[1] ?? m[2]).split(', ').filter((k) => k !== '…').map(Number) : [];
            assert(nos.length && nos.every((k, i) => i === 0 || nos[i - 1] < k), `${n} at once, forfeits out of order: ${text}`);
          }
        }
        assert(standings[16] === standings[1] && standings[4] === standings[1] && /late-300 \d: \d+ points, 0 forfeits/.test(standings[1]),
          `standings by games at once: ${JSON.stringify(standings, null, 1)}`);
      });
    });

    await check('two bots that fail init, scored as forfeiting: no game between them, no points for either', async () => {
      await withPage('init-fails-two', {}, async (page) => {
        await openArena(page, base1);
        await fillTournament(page, { urls: [`${base1}/`, `${baseS}/no-init`, `${baseS}/no-init?again`], games: 2 });
        await page.click('#start-tournament');
        await page.waitForFunction(() => document.getElementById('tournament').dataset.state === 'error');
        await page.click('#forfeit-dropped');
        await waitTournamentEnd(page);
        const rows = await leaderboard(page);
        const dropped = rows.filter((r) => r.url !== `${base1}/`);
        assert(rows[0].url === `${base1}/` && rows[0].points === 8 && dropped.every((r) => r.points === 0 && r.wins === 0 && r.played === 2 && r.forfeits === 2),
          `standings: ${JSON.stringify(rows.map(({ url, played, points, wins, forfeits }) => ({ url, played, points, wins, forfeits })))}`);
        const games = await page.$$eval('#games li', (lis) => lis.map((li) => li.textContent));
        const progress = await page.$eval('#match-progress', (p) => [p.value, p.max]);
        assert(games.length === 4 && games.every((g) => g.includes('A (')) && progress.join() === '4,4', `games: ${games.join(' / ')}; progress ${progress}`);
      });
    });

    await check('an opened file: the tie-break by fewer forfeits, the page\'s own grades, no sideways scroll at 390 px', async () => {
      // A forfeited to C where B lost to C; A and B drew. A and B have 1 point and no win each: B, with no forfeit, ranks above A.
      // The file claims every move best; B's third move in game 2 (the fifth mark) threw a win away.
      const cells = (list, first) => list.split(' ').map((cell, i) => ({ cell, mark: i % 2 ? 'O' : 'X', bot: i % 2 ? first[1] : first[0], ms: 1, score: 0, best: 0, grade: 'best' }));
      const file = {
        format: 'tictactoe-arena-results', version: 1, state: 'done', startedAt: null, finishedAt: null, plannedGames: 3, gamesPlayed: 3,
        settings: { gamesPerPairing: 1, timeoutSeconds: 1, gamesAtOnce: 1 }, movesOmitted: false,
        bots: [['A', 1], ['B', 1], ['C', 4]].map(([letter, points]) => ({ letter, url: `http://127.0.0.1:1/${letter}`, name: `Bot ${letter}`, points })),
        games: [
          { game: 1, x: 'A', o: 'C', result: 'forfeit', winner: 'C', forfeit: 'A', reason: 'gave no answer within 1 s', kind: 'time-out', illegal: null, faultMs: 1000, moves: [] },
          { game: 2, x: 'B', o: 'C', result: 'win', winner: 'C', forfeit: null, reason: null, kind: null, illegal: null, faultMs: null,
            moves: cells('0-0 1-1 2-2 0-2 0-1 2-0', 'BC') },
          { game: 3, x: 'A', o: 'B', result: 'draw', winner: null, forfeit: null, reason: null, kind: null, illegal: null, faultMs: null,
            moves: cells('1-1 0-0 0-1 2-1 2-0 0-2 1-2 1-0 2-2', 'AB') },
        ],
      };
      const where = path.join(OUT, 'tie-break.json');
      fs.writeFileSync(where, JSON.stringify(file));
      await withPage('opened-file', { context: { viewport: { width: 390, height: 844 } } }, async (page) => {
        await openArena(page, base1);
        await page.setInputFiles('#import-results', where);
        await page.waitForFunction(() => document.getElementById('leaderboard').dataset.grading === 'done');
        const rows = await leaderboard(page);
        assert(rows.map((r) => `${r.url.slice(-1)}${r.rank}`).join() === 'C1,B2,A3', `order and ranks: ${JSON.stringify(rows)}`);
        const json = JSON.parse(await download(page, '#tournament a[download$=".json"]'));
        assert(json.bots.map((b) => b.letter).join() === 'C,B,A' && json.tieBreak.startsWith('points, then wins, then fewer forfeits'),
          `the export: ${json.bots.map((b) => b.letter)}`);
        const own = recount(json);
        assert(own.wrongGrades.length === 0 && json.games[1].moves[4].grade === 'threw-win' &&
          Math.abs(json.bots.find((b) => b.letter === 'B').accuracy - own.bots.B.accuracy) < 1e-4 && own.bots.B.accuracy < 1,
          `grades: ${own.wrongGrades.join('; ')} / B's accuracy ${json.bots.find((b) => b.letter === 'B').accuracy}`);
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert(overflow <= 0, `with results shown the page is ${overflow}px wider than a 390px window`);
      });
    });

    await check('a league of eight: ranks, ratings, cross table, answer times and grades agree with the games; reload and import show it again', async () => {
      const urls = [`${base1}/`, `${base2}/`, `${base3}/`, `${baseS}/random`, `${baseS}/first-free`, `${baseS}/taken`, `${baseS}/lag`, `${baseS}/off-board`];
      let file, tables;
      await withPage('league', {}, async (page) => {
        await openArena(page, base1);
        await fillTournament(page, { urls, games: 2 });
        await page.click('#start-tournament');
        await waitTournamentEnd(page);
        await page.waitForFunction(() => document.getElementById('leaderboard').dataset.grading === 'done', null, { timeout: 30_000 });
        const text = await download(page, '#tournament a[download$=".json"]');
        const json = JSON.parse(text);
        file = path.join(OUT, 'league.json');
        fs.writeFileSync(file, text);
        const own = recount(json);
        assert(json.games.length === 56 && json.plannedGames === 56 && json.state === 'done', `league of ${json.games.length} games`);
        assert(own.wrongGrades.length === 0, `grades that differ from perfect play:\n${own.wrongGrades.slice(0, 5).join('\n')}`);
        const rows = await page.$$eval('#leaderboard tbody tr', (trs) => trs.map((tr) => Object.fromEntries([['url', tr.dataset.botUrl],
          ...[...tr.querySelectorAll('[data-col]')].map((td) => [td.dataset.col, td.dataset.value ?? td.textContent])])));
        // Page, export and own arithmetic: the same order, ranks, points, results, times and accuracy.
        const mine = own.order.map((b) => [b.url, b.rank, b.played, b.points, b.wins, b.draws, b.losses, b.forfeits].join());
        const page_ = rows.map((r) => [r.url, r.rank, r.played, r.points, r.wins, r.draws, r.losses, r.forfeits].join());
        const file_ = json.bots.map((b) => [b.url, b.rank, b.played, b.points, b.wins, b.draws, b.losses, b.forfeits].join());
        assert(JSON.stringify(page_) === JSON.stringify(mine) && JSON.stringify(file_) === JSON.stringify(mine),
          `standings differ:\npage ${page_.join(' / ')}\nfile ${file_.join(' / ')}\nown  ${mine.join(' / ')}`);
        for (const b of json.bots) {
          const o = own.bots[b.letter];
          const close = (p, q) => (p === null && q === null) || Math.abs(p - q) < 0.06;
          assert(close(b.medianMs, o.medianMs) && close(b.maxMs, o.maxMs) && close(b.accuracy, o.accuracy === null ? null : Math.round(o.accuracy * 1e4) / 1e4),
            `bot ${b.letter}: file ${b.medianMs}/${b.maxMs}/${b.accuracy}, own ${o.medianMs}/${o.maxMs}/${o.accuracy}`);
        }
        const acc = Object.fromEntries(rows.map((r) => [r.url, Number(r.accuracy)]));
        assert([0, 1, 2, 6].every((i) => acc[urls[i]] === 1) && acc[urls[3]] < 1, `accuracy ${JSON.stringify(acc)}`);
        const residuals = ratingResiduals(json, own);
        assert(residuals.every((d) => d < 0.05) && json.bots.every((b) => b.ratingRange95 > 0), `rating fit residuals ${residuals.map((d) => d.toFixed(3))}`);
        const cross = await page.$$eval('#crosstable tr[data-bot-url]', (trs) => trs.map((tr) => [tr.dataset.botUrl,
          [...tr.querySelectorAll('td[data-against]')].map((td) => `${td.dataset.against}=${td.dataset.points}`).sort()]));
        const byUrl = Object.fromEntries(own.order.map((b) => [b.url, b]));
        for (const [u, cells] of cross) {
          const want = Object.entries(byUrl[u].vs).map(([l, v]) => `${own.bots[l].url}=${v.points}`).sort();
          assert(JSON.stringify(cells) === JSON.stringify(want), `cross table row ${u}: ${cells} (own ${want})`);
        }
        assert(cross.length === 8 && cross.map((c) => c[0]).join() === own.order.map((b) => b.url).join(), 'cross table rows');
        // A forfeit's illegal move is drawn on the replay; each move shows its time and reported score.
        const taken = json.games.find((g) => g.kind === 'taken' && g.moves.length > 0);
        await page.click(`#games li[data-game="${taken.game}"] button`);
        const drawn = await page.evaluate(() => ({ illegal: document.querySelector('#match-board [data-illegal]')?.dataset.matchCell,
          lines: [...document.querySelectorAll('#replay-moves li')].map((li) => li.textContent) }));
        assert(drawn.illegal === taken.illegal && drawn.lines.length === taken.moves.length + 1 &&
          taken.moves.every((m, i) => drawn.lines[i].includes(`${m.ms} ms`) && drawn.lines[i].includes(m.score === null ? 'no score' : `score ${m.score}`)),
          `replay of game ${taken.game}: ${JSON.stringify(drawn)} for ${JSON.stringify(taken)}`);
        tables = await tablesText(page);
        await page.reload({ waitUntil: 'load' });
        await page.waitForFunction(() => document.getElementById('leaderboard').dataset.grading === 'done');
        const again = { state: await page.$eval('#tournament', (e) => e.dataset.state), tables: await tablesText(page),
          urls: await page.$$eval('input[name="bot-url"]', (is) => is.map((i) => i.value)) };
        assert(again.state === 'done' && again.tables === tables && JSON.stringify(again.urls) === JSON.stringify(urls),
          `after a reload: ${again.state}\n${again.tables}\nwas\n${tables}`);
      });
      // Opened from the file, at both sizes, light and dark: the same tables, and no axe-core violation.
      for (const [size, context] of [['desktop', {}], ['phone', PHONE]]) {
        for (const scheme of ['light', 'dark']) {
          await withPage(`league-${size}-${scheme}`, { context: { ...context, colorScheme: scheme } }, async (page) => {
            await openArena(page, base1);
            const junk = path.join(OUT, 'not-results.json');
            fs.writeFileSync(junk, '{"hello": "world"}');
            await page.setInputFiles('#import-results', junk);
            await page.waitForFunction(() => !document.getElementById('import-results-error').hidden);
            const refused = await page.evaluate(() => ({ message: document.getElementById('import-results-error').textContent,
              state: document.getElementById('tournament').dataset.state, results: document.getElementById('results').hidden }));
            assert(/not-results\.json is not a results file.*Nothing was changed/.test(refused.message) && refused.state === 'idle' && refused.results,
              `a file that is not an export: ${JSON.stringify(refused)}`);
            await page.setInputFiles('#import-results', file);
            await page.waitForFunction(() => document.getElementById('tournament').dataset.state === 'done');
            await page.waitForFunction(() => document.getElementById('leaderboard').dataset.grading === 'done');
            assert(await tablesText(page) === tables, `${size} ${scheme}: the opened file shows other tables`);
            const violations = await axeViolations(page);
            assert(violations.length === 0, `${size} ${scheme}, a league opened from a file:\n${violations.join('\n')}`);
            await page.screenshot({ path: path.join(OUT, `league-${size}-${scheme}.png`), fullPage: true });
          });
        }
      }
    });

    await check('a league kept as it runs: a reload asks first and resumes; Stop and go on; a bot added plays only its pairings; files merge; medians agree', async () => {
      const A = `${base1}/`, B = `${baseS}/lag`, C = `${base2}/`;
      const leaving = (page) => page.evaluate(() => {
        const e = new Event('beforeunload', { cancelable: true });
        window.dispatchEvent(e);
        return e.defaultPrevented;
      });
      const listed = (page) => page.$$eval('#games li', (lis) => lis.map((li) => `${li.dataset.game}: ${li.textContent}`).sort());
      const json = async (page) => JSON.parse(await download(page, '#tournament a[download$=".json"]'));
      const pairs = (j) => j.games.map((g) => [g.x, g.o].sort().join(''));
      let grown;
      await withPage('kept', {}, async (page) => {
        page.on('dialog', (d) => d.accept());
        await openArena(page, base1);
        await fillTournament(page, { urls: [A, B], games: 6 });
        assert(!(await leaving(page)), 'the page asks before a reload with no league running');
        await page.click('#start-tournament');
        await page.waitForFunction(() => document.querySelectorAll('#games li').length >= 2, null, { timeout: 30_000 });
        assert(await leaving(page), 'the page does not ask before a reload while a league runs');
        const before = await listed(page);
        await page.reload({ waitUntil: 'load' });
        await openArena(page, base1).catch(() => waitState(page, ['human', 'over']));
        const after = { state: await page.$eval('#tournament', (e) => e.dataset.state), games: await listed(page),
          status: await page.textContent('#match-status'), button: await page.textContent('#continue-league') };
        const left = Number((/\((\d+) games? left\)/.exec(after.button) || [])[1]);
        assert(after.state === 'stopped' && before.every((g) => after.games.includes(g)) && left + after.games.length === 6 &&
          /cut off when the page was left/.test(after.status), `after a reload mid-league: ${JSON.stringify(after)} (before: ${before.length} games)`);
        await page.click('#continue-league');
        await waitTournamentEnd(page);
        const resumed = await json(page);
        assert(resumed.games.map((g) => g.game).join() === '1,2,3,4,5,6' && resumed.state === 'done' &&
          after.games.every((g) => resumed.games.some((r) => g.startsWith(`${r.game}: `))), `resumed league: ${resumed.games.map((g) => g.game)}`);

        // Stopped after a game, the medians on the page are those of the file, and it goes on from there.
        await fillTournament(page, { urls: [A, B], games: 4 });
        await page.click('#start-tournament');
        await page.waitForFunction(() => document.querySelectorAll('#games li').length >= 1, null, { timeout: 30_000 });
        await page.click('#stop-match');
        await page.waitForFunction(() => document.getElementById('tournament').dataset.state === 'stopped');
        const stopped = await json(page);
        const shown = await page.$$eval('#leaderboard tbody tr', (trs) => trs.map((tr) => [tr.dataset.botUrl, tr.querySelector('[data-col="median-ms"]').textContent]));
        const own = recount(stopped);
        for (const [u, text] of shown) {
          const b = stopped.bots.find((x) => x.url === u), o = Object.values(own.bots).find((x) => x.url === u);
          const same = (p, q) => (p === null && q === null) || Math.abs(p - q) < 0.06;
          const shownAs = b.medianMs === null ? '—' : b.medianMs < 100 ? b.medianMs.toFixed(1) : String(Math.round(b.medianMs));
          assert(same(b.medianMs, o.medianMs) && text.includes(shownAs),
            `bot ${u} after Stop: page ${text}, file ${b.medianMs}, its games ${o.medianMs}`);
        }
        await page.click('#continue-league');
        await waitTournamentEnd(page);
        const two = await json(page);
        assert(two.games.length === 4 && two.games.map((g) => g.game).join() === '1,2,3,4', `stopped and gone on: ${two.games.map((g) => g.game)}`);

        // A third bot: only its pairings are played, numbered on.
        await page.click('#add-bot');
        await page.fill('#url-c', C);
        assert(/Add 1 bot to this league and play its pairings/.test(await page.textContent('#continue-league')), 'no button to grow the league');
        await page.click('#continue-league');
        await waitTournamentEnd(page);
        grown = await json(page);
        const p = pairs(grown);
        assert(grown.games.length === 12 && p.filter((x) => x === 'AB').length === 4 && grown.games.slice(4).every((g) => g.x === 'C' || g.o === 'C') &&
          JSON.stringify(grown.games.slice(0, 4)) === JSON.stringify(two.games) && grown.plannedGames === 12,
          `grown league: ${p.join(' ')}`);

        // The same file merged in: every game twice, the standings recounted; a file of other bots refused.
        const file = path.join(OUT, 'grown.json'), other = path.join(OUT, 'two-bots.json');
        fs.writeFileSync(file, JSON.stringify(grown));
        fs.writeFileSync(other, JSON.stringify(two));
        await page.setInputFiles('#merge-results', other);
        await page.waitForFunction(() => !document.getElementById('merge-results-error').hidden);
        assert(/cannot be merged.*not the same bots.*Nothing was changed/.test(await page.textContent('#merge-results-error')), 'a file of other bots merged');
        await page.setInputFiles('#merge-results', file);
        await page.waitForFunction(() => document.querySelectorAll('#games li').length === 24);
        const merged = await json(page);
        assert(merged.games.length === 24 && merged.settings.gamesPerPairing === 8 &&
          merged.bots.every((b) => b.points === 2 * grown.bots.find((g) => g.letter === b.letter).points), `merged: ${JSON.stringify(merged.bots.map((b) => b.points))}`);
      });
      // Results kept without their moves say so again when exported, and the replay says why it cannot step.
      await withPage('kept-no-moves', {}, async (page) => {
        await openArena(page, base1);
        const bare = { ...grown, movesOmitted: true, games: grown.games.map(({ moves, ...g }) => g) };
        const file = path.join(OUT, 'no-moves.json');
        fs.writeFileSync(file, JSON.stringify(bare));
        await page.setInputFiles('#import-results', file);
        await page.waitForFunction(() => document.getElementById('tournament').dataset.state === 'done');
        const win = bare.games.find((g) => g.result !== 'forfeit') || bare.games[0];
        await page.click(`#games li[data-game="${win.game}"] button`);
        const text = await page.textContent('#last-result');
        const again = await json(page);
        assert(/moves were not kept/.test(text) && !/0th/.test(text) && again.movesOmitted === true && again.games.every((g) => g.moves === undefined),
          `results without moves: ${text} / movesOmitted ${again.movesOmitted}`);
      });
    });
    await check('URLs: only absolute http: and https: URLs are taken, with a message at the field; 2 to 8 bot rows', async () => {
      await withPage('urls', {}, async (page) => {
        await openArena(page, base1);
        let posts = 0;
        page.on('request', (r) => { if (r.method() === 'POST') posts++; });
        const bad = ['not a url', '/relative', 'ftp://127.0.0.1/', 'http//127.0.0.1/', '127.0.0.1:5000', 'javascript:alert(1)', ''];
        for (const value of bad) {
          await page.fill('#url-b', value);
          await page.click('#start-tournament');
          const f = await page.evaluate(() => {
            const i = document.getElementById('url-b');
            const e = document.getElementById(i.getAttribute('aria-describedby'));
            return { invalid: i.getAttribute('aria-invalid'), message: e && !e.hidden ? e.textContent : '', focused: document.activeElement === i,
              state: document.getElementById('tournament').dataset.state, other: document.getElementById('url-a').getAttribute('aria-invalid') };
          });
          assert(f.invalid === 'true' && /http:\/\/ or https:\/\//.test(f.message) && f.focused && f.state === 'idle' && f.other === null,
            `${JSON.stringify(value)} in a bot field: ${JSON.stringify(f)}`);
          await openSettings(page);
          await page.fill('#play-url', value);
          await page.click('#new-game');
          const h = await page.evaluate(() => ({
            invalid: document.getElementById('play-url').getAttribute('aria-invalid'),
            message: document.getElementById('play-url-error').textContent, result: document.getElementById('status').dataset.result,
          }));
          assert(h.invalid === 'true' && /http:\/\/ or https:\/\//.test(h.message) && h.result === 'error', `${JSON.stringify(value)} for the game: ${JSON.stringify(h)}`);
        }
        assert(posts === 0, `bad URLs still sent ${posts} requests`);
        // Typing clears the message; a good URL is taken.
        await page.fill('#url-b', `${base2}/`);
        assert(await page.$eval('#url-b', (i) => i.getAttribute('aria-invalid')) === null, 'the message stays after a correction');
        await page.screenshot({ path: path.join(OUT, 'url-refused.png') });

        const add = page.getByRole('button', { name: /Add/ });
        for (let n = 3; n <= 8; n++) await add.click();
        assert(await add.isDisabled() && (await page.$$('input[name="bot-url"]')).length === 8, 'more than 8 bots, or fewer rows');
        await page.fill('#url-c', 'http://127.0.0.1:1/c');
        await page.getByRole('button', { name: 'Remove bot B' }).click();
        assert(await page.$eval('#url-b', (i) => i.value) === 'http://127.0.0.1:1/c', 'rows are not lettered in order after a removal');
        while ((await page.$$('input[name="bot-url"]')).length > 2) await page.click('.bot-row:last-child .remove-bot');
        assert(await page.isDisabled('.bot-row .remove-bot') && !await add.isDisabled(), 'two bots can be made fewer');
      });
    });

    await check('every size and colour scheme: the board whole in view, names cut with an ellipsis, no axe-core violations', async () => {
      const info = await post(standIn.port, '/long-name', '{"action":"init"}');
      const longName = JSON.parse(info.body).name;
      for (const [size, context] of [['desktop', {}], ['phone', PHONE]]) {
        for (const scheme of ['light', 'dark']) {
          await withPage(`look-${size}-${scheme}`, { context: { ...context, colorScheme: scheme } }, async (page) => {
            await openArena(page, base1);
            const view = await boardInView(page);
            assert(view.inside, `${size} ${scheme}: the board is not whole in view: ${JSON.stringify(view)}`);
            await page.screenshot({ path: path.join(OUT, `arena-${size}-${scheme}.png`) });
            const before = await axeViolations(page);
            assert(before.length === 0, `${size} ${scheme}, before a tournament:\n${before.join('\n')}`);
            await fillTournament(page, { urls: [undefined, `${baseS}/long-name`, `${baseS}/taken`], games: 1 });
            await page.click('#start-tournament');
            await waitTournamentEnd(page);
            const rows = await leaderboard(page);
            const long = rows.find((r) => r.url === `${baseS}/long-name`);
            assert(long.name === longName && long.truncated && long.nameHeight <= long.lineHeight * 1.2,
              `${size}: the long name is not cut on one line: ${JSON.stringify(long)}`);
            // The port of every URL, which tells copies of one bot apart, is shown whole at every size.
            const ports = await page.$$eval('#leaderboard tbody tr', (trs) => trs.map((tr) => {
              const port = tr.querySelector('.url-port'), cell = tr.querySelector('th').getBoundingClientRect(), r = port.getBoundingClientRect();
              return { url: tr.dataset.botUrl, port: port.textContent, inside: r.width > 0 && r.left >= cell.left && r.right <= cell.right + 0.5 && r.right <= innerWidth };
            }));
            assert(ports.every((p) => p.inside && new URL(p.url).port === p.port.slice(1)), `${size}: ports ${JSON.stringify(ports)}`);
            const after = await axeViolations(page);
            assert(after.length === 0, `${size} ${scheme}, after a tournament:\n${after.join('\n')}`);
            await page.screenshot({ path: path.join(OUT, `tournament-${size}-${scheme}.png`), fullPage: true });
          });
        }
      }
    });

    await check('scripts/match, the example game host, judges the same bots as the page does', async () => {
      const python = onPath('python3');
      assert(python, 'no python3 on PATH');
      const run = (...args) => new Promise((resolve) => {
        const child = spawn(python, [path.join(REPO, 'scripts', 'match'), '--timeout', '1', ...args], { stdio: ['ignore', 'pipe', 'pipe'] });
        children.add(child);
        let out = '';
        child.stdout.on('data', (d) => { out += d; });
        child.stderr.on('data', (d) => { out += d; });
        const t = setTimeout(() => child.kill('SIGKILL'), STEP_MS);
        child.on('exit', (code) => { clearTimeout(t); children.delete(child); resolve({ code, out }); });
      });
      const even = await run(`${base1}/`, `${base2}/`, '4');
      assert(even.code === 0 && (even.out.match(/: draw$/gm) || []).length === 4 && /A \(QuenlorBruskoTictactoe\): 4 points; 0 won, 4 drawn/.test(even.out),
        `two services:\n${even.out}`);
      const cases = [
        ['taken', /B forfeits: it played 0-0 \(top left\), which is taken by X; A wins/],
        ['off-board', /B forfeits: it played 3-1, which is off the board; A wins/],
        ['not-a-move', /B forfeits: it answered "Error play-turn", which is not a move; A wins/],
        ['slow', /B forfeits: it gave no answer within 1 s; A wins/],
      ];
      for (const [mode, line] of cases) {
        const r = await run(`${base1}/`, `${baseS}/${mode}`, '2');
        assert(r.code === 0 && (r.out.match(new RegExp(line.source, 'gm')) || []).length === 2 && /B \(StandIn-[a-z-]+\): 0 points; 0 won, 0 drawn, 0 lost, 2 forfeited/.test(r.out),
          `${mode}:\n${r.out}`);
      }
      const bad = await run('not a url', `${base1}/`);
      assert(bad.code === 2 && /not an absolute http/.test(bad.out), `a bad URL: ${bad.code}\n${bad.out}`);
    });

    await check('the page made no request off loopback and none for /favicon.ico', async () => {
      const odd = seenRequests.filter((r) => !/^http:\/\/127\.0\.0\.1:\d+\//.test(r.url) && !/^(data|blob):/.test(r.url));
      assert(odd.length === 0, `requests: ${JSON.stringify(odd.slice(0, 5))}`);
      const fav = seenRequests.filter((r) => /favicon/.test(r.url));
      assert(fav.length === 0, `favicon requests: ${JSON.stringify(fav)}`);
    });
  } finally {
    await browser.close().catch(() => {});
    await Promise.all([one, two, three, standIn].map(stop));
  }
  for (const p of [one, two, three]) {
    if (p.stderr.trim()) console.log(`${p.label} wrote to standard error:\n${p.stderr.trim().split('\n').slice(0, 10).join('\n')}`);
  }
}

const watchdog = setTimeout(() => {
  console.log(`FAILED the run took longer than ${TOTAL_LIMIT_MS / 1000} s`);
  killAllStartedSync();
  process.exit(1);
}, TOTAL_LIMIT_MS);
watchdog.unref();
for (const sig of ['SIGINT', 'SIGTERM']) process.on(sig, () => { killAllStartedSync(); process.exit(1); });

const t0 = Date.now();
main().then(() => {
  const failed = results.filter((r) => !r.ok).length;
  const passed = results.length - failed;
  console.log(`arena browser test finished in ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  console.log(`browser: ${passed} passed, ${failed} failed`);
  process.exit(failed === 0 && results.length > 0 ? 0 : 1);
}, (e) => {
  console.log(`FAILED ${e && e.message || e}`);
  killAllStartedSync();
  process.exit(1);
});
