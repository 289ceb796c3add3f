// Loads the arena page's modules that need no DOM (web/arena/) into node for the
// unit tests, in the page's own order: each module reads the ones before it as
// globals, as it does in the page's one script, so each is set on globalThis
// before the next is read.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const MODULES = [['Rules', 'rules.js'], ['Openings', 'openings.js'], ['Pairs', 'pairs.js'], ['Sprt', 'sprt.js'], ['League', 'league.js'], ['Growth', 'growth.js'],
  ['Clients', 'clients.js'], ['Dom', 'dom.js'], ['Files', 'files.js']];

const loaded = {};
for (const [name, file] of MODULES) {
  loaded[name] = require(`../../web/arena/${file}`);
  globalThis[name] = loaded[name];
}

export const { Rules, Openings, Pairs, Sprt, League, Growth, Clients, Dom, Files } = loaded;

// A league of `letters` (bots A, B, ...) and `perPairing` games a pairing, not yet played.
export function league(letters, perPairing = 1) {
  return League.newTournament([...letters].map((l) => ({ letter: l, entered: `http://127.0.0.1:1/${l}`, url: `http://127.0.0.1:1/${l}` })),
    { perPairing, timeout: 1000, atOnce: 1 });
}

// Counts the finished games `games` into league `t`. Each game is written
// "AxB" for X's opponent O: "A>B" A won, "A<B" B won, "A=B" a draw,
// "A!B" A forfeited, "A¡B" B forfeited (A is X, B is O in every form).
export function play(t, games) {
  const at = (l) => t.bots.findIndex((b) => b.letter === l);
  games.forEach((text, i) => {
    const m = /^([A-H])([><=!¡])([A-H])$/u.exec(text);
    if (!m) throw new Error(`not a game: ${text}`);
    const x = at(m[1]), o = at(m[3]);
    const g = League.scheduledGame(t, i + 1, 0, x, o);
    const op = m[2];
    if (op === '=') g.result = 'draw';
    else if (op === '>' || op === '<') { g.result = 'win'; g.winner = op === '>' ? x : o; }
    else {
      g.result = 'forfeit';
      g.forfeit = op === '!' ? x : o;
      g.winner = op === '!' ? o : x;
      g.kind = 'time-out';
      g.reason = 'gave no answer within 1 s';
    }
    t.games.push(g);
    t.done++;
    League.finishGame(t, g);
  });
  t.ratings = null;
  return t;
}
