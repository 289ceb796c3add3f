#!/usr/bin/env node
// Browser test of the arena page (arena.html) served by the tic-tac-toe bot
// service. Starts the service binary itself, drives headless Chromium with
// playwright-core, and prints one line per check and a closing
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
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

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
const TOTAL_LIMIT_MS = 110_000;   // the whole run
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
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 }, ...opts.context });
  context.setDefaultTimeout(STEP_MS);
  const page = await context.newPage();
  const problems = [];
  page.on('console', (m) => { if (m.type() === 'error') problems.push(`console error: ${m.text()}`); });
  page.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  page.on('request', (r) => seenRequests.push({ method: r.method(), url: r.url() }));
  try {
    await fn(page);
    const bad = problems.filter((p) => !(opts.allowNetErrors && /Failed to load resource|net::ERR_/.test(p)));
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

async function setupGame(page, { mark, first, url }) {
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
    // Enter the board from the New game button, in tab order.
    await page.focus('#new-game');
    await page.keyboard.press('Tab');
    at = await page.evaluate(() => document.activeElement && document.activeElement.dataset.cell);
    assert(at, `Tab from "New game" went to ${await page.evaluate(() => document.activeElement.outerHTML.slice(0, 80))}, not the board`);
  }
  for (let i = 0; i < 3 && at[0] !== cell[0]; i++) { await page.keyboard.press('ArrowDown'); at = await page.evaluate(() => document.activeElement.dataset.cell); }
  for (let i = 0; i < 3 && at[2] !== cell[2]; i++) { await page.keyboard.press('ArrowRight'); at = await page.evaluate(() => document.activeElement.dataset.cell); }
  assert(at === cell, `arrow keys reached ${at}, not ${cell}`);
  await page.keyboard.press('Enter');
}

async function tally(page) {
  return page.evaluate(() => {
    const n = (k) => Number(document.querySelector(`#tally [data-tally="${k}"]`).textContent);
    return {
      aWins: n('a-wins'), bWins: n('b-wins'), draws: n('draws'), forfeits: n('forfeits'),
      reasons: [...document.querySelectorAll('#tally #forfeit-list li')].map((li) => ({ side: li.dataset.side, text: li.textContent })),
      text: document.getElementById('tally').innerText,
    };
  });
}

async function runMatch(page, { urlA, urlB, games, timeout }) {
  if (urlA) await page.fill('#url-a', urlA);
  if (urlB) await page.fill('#url-b', urlB);
  await page.fill('#games', String(games));
  if (timeout) await page.fill('#match-timeout', String(timeout));
  await page.click('#start-match');
  await page.waitForFunction(
    () => ['done', 'error', 'stopped'].includes(document.getElementById('match-status').dataset.state),
    null, { timeout: 60_000 },
  ).catch(async (e) => {
    throw new Error(`match did not end: ${await page.textContent('#match-status').catch(() => '?')} (${e.message.split('\n')[0]})`);
  });
  const state = await page.$eval('#match-status', (e) => ({ state: e.dataset.state, text: e.textContent }));
  assert(state.state === 'done', `match ended ${state.state}: ${state.text}`);
  return state;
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

  const [one, two, standIn] = await Promise.all([
    startService('bot service 1', opt.bot),
    startService('bot service 2', opt.bot),
    startService('stand-in bot', process.execPath, [STAND_IN]),
  ]);
  const base1 = `http://127.0.0.1:${one.port}`;
  const base2 = `http://127.0.0.1:${two.port}`;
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
          const probes = ['h1', 'h2', 'label[for="play-url"]', '#status', '#new-game', '.hint', '#tally th'];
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
            icon: icon && icon.getAttribute('href'),
            external: [...document.querySelectorAll('[src], link[href]')].map((e) => e.getAttribute('src') || e.getAttribute('href'))
              .filter((u) => !u.startsWith('data:')),
            contrast,
            defaults: ['play-url', 'url-a', 'url-b'].map((id) => document.getElementById(id).value),
            expected: new URL('/', location.href).href,
          };
        });
        assert(facts.unlabelled.length === 0, `inputs without a label: ${facts.unlabelled.join(', ')}`);
        assert(JSON.stringify(facts.cellNames) === JSON.stringify(CELLS), `data-cell hooks: ${facts.cellNames}`);
        assert(facts.cellTags.join() === 'BUTTON' && facts.cellLabels === 0, 'board cells must be labelled buttons');
        assert(facts.hasStatus && facts.hasTally, 'missing #status or #tally');
        assert(facts.icon && facts.icon.startsWith('data:'), `icon link: ${facts.icon}`);
        assert(facts.external.length === 0, `external resources: ${facts.external.join(', ')}`);
        for (const c of facts.contrast) assert(c.r >= 4.5, `contrast of ${c.s} is ${c.r.toFixed(2)}:1, below 4.5:1`);
        assert(facts.defaults.every((d) => d === facts.expected), `default bot URLs ${facts.defaults}, expected ${facts.expected}`);
        // Tab order: from the bot URL field through the controls to the board, once.
        await page.focus('#play-url');
        const order = [];
        for (let i = 0; i < 8; i++) {
          await page.keyboard.press('Tab');
          order.push(await page.evaluate(() => {
            const a = document.activeElement;
            return a.dataset.cell ? 'cell' : a.id || `${a.name}=${a.value}`;
          }));
        }
        const want = ['mark=X', 'first=human', 'play-timeout', 'new-game', 'cell'];
        assert(JSON.stringify(order.slice(0, 5)) === JSON.stringify(want), `tab order ${order.join(' → ')}`);
        assert(order.filter((o) => o === 'cell').length === 1, `the board takes more than one tab stop: ${order.join(' → ')}`);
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
      await withPage('human-touch', {
        context: { viewport: { width: 360, height: 740 }, hasTouch: true, isMobile: true, deviceScaleFactor: 2 },
      }, async (page) => {
        await openArena(page, base1);
        const g = await playGame(page, { mark: 'X', first: 'human', strategy: 'centre, then corners', press: tapCell });
        judgeGame(g, { mark: 'X', first: 'human' });
        const overflow = await page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
        assert(overflow <= 0, `the page is ${overflow}px wider than a 360px screen`);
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
        assert(t.text.includes(BOT_NAME), `the tally does not name the bots: ${t.text}`);
        const prog = await page.$eval('#match-progress', (p) => [p.value, p.max]);
        assert(prog[0] === 20 && prog[1] === 20, `progress ${prog}`);
        const last = await page.$$eval('#match-board [data-match-cell]', (els) => els.map((e) => e.dataset.mark || ''));
        assert(last.filter(Boolean).length === 9, `last game's board not full: ${last}`);
        // What the page sent: simple POSTs only, and well-formed questions.
        assert(questions.every((q) => q.method === 'POST' && q.type === 'text/plain'),
          `requests that are not text/plain POSTs: ${JSON.stringify(questions.filter((q) => q.method !== 'POST' || q.type !== 'text/plain').slice(0, 3))}`);
        const turns = questions.map((q) => ({ ...q, json: JSON.parse(q.body) })).filter((q) => q.json.action === 'play-turn');
        const inits = questions.length - turns.length;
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

    await check('bot against bot: the number of games is 1 to 1000, and a running match can be stopped', async () => {
      await withPage('match-stop', {}, async (page) => {
        await openArena(page, base1);
        let posts = 0;
        page.on('request', (r) => { if (r.method() === 'POST') posts++; });
        for (const bad of ['0', '1001', '2.5', '']) {
          await page.fill('#games', bad);
          await page.click('#start-match');
          const s = await page.$eval('#match-status', (e) => ({ state: e.dataset.state, text: e.textContent }));
          assert(s.state === 'error' && /1 to 1000/.test(s.text), `${JSON.stringify(bad)} games: ${s.state}: ${s.text}`);
        }
        assert(posts === 0, `an invalid number of games still sent ${posts} requests`);
        await page.fill('#games', '1000');
        await page.click('#start-match');
        await page.waitForFunction(() => document.getElementById('match-progress').value >= 2, null, { timeout: STEP_MS });
        assert(await page.isDisabled('#start-match') && await page.isDisabled('#url-a'), 'the form stays editable during a match');
        await page.click('#stop-match');
        await page.waitForFunction(() => document.getElementById('match-status').dataset.state === 'stopped', null, { timeout: STEP_MS });
        const done = await page.$eval('#match-progress', (p) => p.value);
        const t = await tally(page);
        assert(done >= 2 && done < 1000 && t.aWins + t.bWins + t.draws + t.forfeits === done, `stopped after ${done}: ${t.text}`);
        assert(!await page.isDisabled('#start-match') && await page.isDisabled('#stop-match'), 'buttons not reset after stop');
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
        assert(t.forfeits === 2 && t.draws === 0 && t.aWins === 0 && t.bWins === 0, `tally: ${t.text}`);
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
        ['close', /gave no answer: the connection was closed/],
        ['slow', /gave no answer within 1 s/],
      ];
      await withPage('forfeit-reasons', { allowNetErrors: true }, async (page) => {
        await openArena(page, base1);
        for (const [mode, reason] of cases) {
          await runMatch(page, { urlB: `${baseS}/${mode}`, games: 2, timeout: 1 });
          const t = await tally(page);
          assert(t.forfeits === 2 && t.aWins + t.bWins + t.draws === 0, `${mode}: tally ${t.text}`);
          assert(t.reasons.length > 0 && t.reasons.every((r) => r.side === 'b' && reason.test(r.text)), `${mode}: reasons ${t.text}`);
        }
        // The same faults end a game against a human, and the status says why.
        await page.fill('#play-timeout', '1');
        for (const [mode, reason] of cases) {
          await setupGame(page, { mark: 'O', first: 'bot', url: `${baseS}/${mode}` });
          const st = await status(page);
          assert(st.result === 'bot-forfeit' && reason.test(st.text), `${mode}: status ${st.result}: ${st.text}`);
        }
        // A bot that is not there cannot start a game.
        const dead = await freePort();
        await setupGame(page, { mark: 'X', first: 'human', url: `http://127.0.0.1:${dead}/` });
        const st = await status(page);
        assert(st.result === 'error' && /cannot play: it gave no answer/.test(st.text), `dead bot: ${st.result}: ${st.text}`);
      });
    });

    await check('the page made no request off loopback and none for /favicon.ico', async () => {
      const odd = seenRequests.filter((r) => !/^http:\/\/127\.0\.0\.1:\d+\//.test(r.url) && !r.url.startsWith('data:'));
      assert(odd.length === 0, `requests: ${JSON.stringify(odd.slice(0, 5))}`);
      const fav = seenRequests.filter((r) => /favicon/.test(r.url));
      assert(fav.length === 0, `favicon requests: ${JSON.stringify(fav)}`);
    });
  } finally {
    await browser.close().catch(() => {});
    await Promise.all([one, two, standIn].map(stop));
  }
  for (const p of [one, two]) {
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
