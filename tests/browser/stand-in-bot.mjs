#!/usr/bin/env node
// A stand-in tic-tac-toe bot for the arena page's tests. It speaks the bot
// protocol over HTTP and can be told, by the path it is asked on, to misbehave:
//
//   /            best play (exhaustive search, scores as the real bot reports them)
//   /first-free  the first free cell, score 0
//   /taken       a cell that is already taken (the first free one on an empty board)
//   /off-board   the cell 3-1
//   /not-a-move  the text "Error play-turn"
//   /status-500  a good move, but with HTTP status 500
//   /close       closes the connection without an answer
//   /slow        a good move, three seconds late
//   /late-N      best play, N milliseconds late (any whole N up to 60000)
//   /long-name   best play, under a name of about 120 characters
//   /random      a free cell picked by a hash of the game id and the board, score 0
//   /no-cors     best play, but without Access-Control-Allow-Origin
//   /no-init     "Error init" to init, best play otherwise
//   /lag         best play, 200 ms late; POST /lag-stats answers {"inFlight":N,"maxInFlight":N}
//               for its play-turn questions, the most seen at once since the last such POST
//
// "init" is answered on every path with {"name":"StandIn-<mode>"}, but for /long-name. GET /arena
// serves ./arena.html from the working directory. A body that is not a JSON
// object, and any request without a body, gets the connection closed.
// Every question received is printed on standard output as one JSON line.
//
// Usage: node stand-in-bot.mjs -listen-addr 127.0.0.1:PORT

import http from 'node:http';
import fs from 'node:fs';

const CELLS = ['0-0', '0-1', '0-2', '1-0', '1-1', '1-2', '2-0', '2-1', '2-2'];
const LINES = [
  ['0-0', '0-1', '0-2'], ['1-0', '1-1', '1-2'], ['2-0', '2-1', '2-2'],
  ['0-0', '1-0', '2-0'], ['0-1', '1-1', '2-1'], ['0-2', '1-2', '2-2'],
  ['0-0', '1-1', '2-2'], ['0-2', '1-1', '2-0'],
];

function parseArgs(argv) {
  let addr = '127.0.0.1:5000';
  for (let i = 0; i < argv.length; i++) {
    const a = argv[i];
    const m = /^--?listen-addr(?:=(.*))?$/.exec(a);
    if (m) addr = m[1] !== undefined ? m[1] : argv[++i];
  }
  const at = addr.lastIndexOf(':');
  return { host: addr.slice(0, at) || '127.0.0.1', port: Number(addr.slice(at + 1)) };
}

// Best move for `me` on `board` (cell -> mark); score 100-n for a win with the
// n-th mark, 0 for a draw, the negated reply score otherwise.
const memo = new Map();
function best(board, me, other) {
  const key = `${me}${other}:${CELLS.map((c) => board[c] || '.').join()}`;
  if (!memo.has(key)) memo.set(key, search(board, me, other));
  return memo.get(key);
}
function search(board, me, other) {
  let bestCell = null;
  let bestScore = -Infinity;
  const filled = CELLS.filter((c) => board[c]).length;
  for (const c of CELLS) {
    if (board[c]) continue;
    board[c] = me;
    let s;
    if (LINES.some((l) => l.every((k) => board[k] === me))) s = 100 - (filled + 1);
    else if (filled + 1 === 9) s = 0;
    else s = -best(board, other, me).score;
    delete board[c];
    if (s > bestScore) { bestScore = s; bestCell = c; }
  }
  return { cell: bestCell, score: bestScore };
}

function normalBoard(q) {
  const board = {};
  const raw = q.board && typeof q.board === 'object' ? q.board : {};
  for (const c of CELLS) if (typeof raw[c] === 'string' && raw[c] !== '' && raw[c] !== ' ') board[c] = raw[c];
  return board;
}

function moveFor(mode, q) {
  const board = normalBoard(q);
  const me = typeof q.you === 'string' ? q.you : 'X';
  const free = CELLS.filter((c) => !board[c]);
  switch (mode) {
    case 'first-free':
      return { play: free[0] ?? '-1--1', Comment: 'score 0' };
    case 'taken': {
      const taken = CELLS.find((c) => board[c]);
      return { play: taken ?? free[0], Comment: 'score 0' };
    }
    case 'off-board':
      return { play: '3-1', Comment: 'score 0' };
    case 'random': {
      let h = 2166136261;
      for (const ch of `${q['game-id']}|${free.join()}`) h = Math.imul(h ^ ch.charCodeAt(0), 16777619) >>> 0;
      return { play: free[h % free.length] ?? '-1--1', Comment: 'score 0' };
    }
    default: {
      const other = Object.values(board).find((m) => m !== me) ?? (me === 'X' ? 'O' : 'X');
      const b = best(board, me, other);
      return b.cell ? { play: b.cell, Comment: `score ${b.score}` } : { play: '-1--1', Comment: 'score -999' };
    }
  }
}

const MODES = new Set(['best', 'first-free', 'taken', 'off-board', 'not-a-move', 'status-500', 'close', 'slow', 'long-name',
  'random', 'no-cors', 'no-init', 'lag', 'lag-stats']);
const lag = { inFlight: 0, maxInFlight: 0 };
const LONG_NAME = `StandIn-long-name ${'with a name that goes on and on '.repeat(3)}(to the end)`;

const { host, port } = parseArgs(process.argv.slice(2));

const server = http.createServer((req, res) => {
  const url = new URL(req.url, 'http://stand-in.invalid');
  if (url.pathname === '/arena') {
    fs.readFile('./arena.html', (err, data) => {
      if (err) { res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' }); res.end('404 Something went wrong - Not Found'); return; }
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(data);
    });
    return;
  }
  const chunks = [];
  req.on('data', (d) => chunks.push(d));
  req.on('end', () => {
    const body = Buffer.concat(chunks).toString('utf8');
    const mode = url.pathname === '/' ? 'best' : url.pathname.slice(1);
    process.stdout.write(JSON.stringify({
      method: req.method, path: url.pathname, contentType: req.headers['content-type'] ?? null, body,
    }) + '\n');
    let q;
    try { q = JSON.parse(body); } catch { q = null; }
    const late = /^late-(\d{1,5})$/.exec(mode);
    if (!q || typeof q !== 'object' || Array.isArray(q) || !(MODES.has(mode) || (late && Number(late[1]) <= 60000))) {
      req.socket.destroy();
      return;
    }
    const send = (status, text) => {
      const head = { 'Content-Type': 'text/plain; charset=utf-8' };
      if (mode !== 'no-cors') head['Access-Control-Allow-Origin'] = '*';
      res.writeHead(status, head);
      res.end(text);
    };
    if (mode === 'lag-stats') { send(200, JSON.stringify(lag)); lag.maxInFlight = lag.inFlight; return; }
    if (mode === 'no-init' && q.action === 'init') { send(200, 'Error init'); return; }
    if (q.action === 'init') { send(200, JSON.stringify({ name: mode === 'long-name' ? LONG_NAME : `StandIn-${mode}` })); return; }
    if (q.action !== 'play-turn') { send(200, `Error ${q.action ?? ''}`); return; }
    if (late) {
      const t = setTimeout(() => { if (!res.destroyed) send(200, JSON.stringify(moveFor('best', q))); }, Number(late[1]));
      res.on('close', () => clearTimeout(t));
      return;
    }
    switch (mode) {
      case 'not-a-move': send(200, 'Error play-turn'); return;
      case 'status-500': send(500, JSON.stringify(moveFor('best', q))); return;
      case 'close': req.socket.destroy(); return;
      case 'lag': {
        lag.inFlight++;
        lag.maxInFlight = Math.max(lag.maxInFlight, lag.inFlight);
        let open = true;
        const leave = () => { if (open) { open = false; lag.inFlight--; } };
        const t = setTimeout(() => { leave(); if (!res.destroyed) send(200, JSON.stringify(moveFor('best', q))); }, 200);
        res.on('close', () => { clearTimeout(t); leave(); });
        return;
      }
      case 'slow': {
        const t = setTimeout(() => { if (!res.destroyed) send(200, JSON.stringify(moveFor('best', q))); }, 3000);
        res.on('close', () => clearTimeout(t));
        return;
      }
      default: send(200, JSON.stringify(moveFor(mode, q)));
    }
  });
  req.on('error', () => req.socket.destroy());
});
server.keepAliveTimeout = 30000;
server.on('clientError', (err, socket) => socket.destroy());
server.listen(port, host);
server.on('error', (err) => { process.stderr.write(`stand-in: ${err.message}\n`); process.exit(1); });
process.on('SIGTERM', () => process.exit(0));
