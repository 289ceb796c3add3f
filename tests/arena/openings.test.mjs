// The openings: each one offered draws under perfect play, every drawn
// family of symmetric openings is offered once, and the schedule plays each
// opening with both colours and shares out X fairly whatever the games per
// pairing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const Openings = createRequire(import.meta.url)('../../web/arena/openings.js');
const CELLS = Openings.CELLS;
const LINES = [[0, 1, 2], [3, 4, 5], [6, 7, 8], [0, 3, 6], [1, 4, 7], [2, 5, 8], [0, 4, 8], [2, 4, 6]];

// A search written apart from the module's: the result of perfect play from
// `moves` (cells, X first) for X: 1 X wins, 0 a draw, -1 O wins.
function outcome(moves) {
  const b = Array(9).fill('');
  moves.forEach((c, i) => { b[CELLS.indexOf(c)] = i % 2 ? 'O' : 'X'; });
  const go = (turn) => {
    for (const [p, q, r] of LINES) if (b[p] && b[p] === b[q] && b[p] === b[r]) return b[p] === 'X' ? 1 : -1;
    const free = b.map((m, i) => (m ? -1 : i)).filter((i) => i >= 0);
    if (!free.length) return 0;
    const vals = free.map((i) => { b[i] = turn; const v = go(turn === 'X' ? 'O' : 'X'); b[i] = ''; return v; });
    return turn === 'X' ? Math.max(...vals) : Math.min(...vals);
  };
  return go(moves.length % 2 ? 'O' : 'X');
}

test('every opening draws with perfect play, and each drawn family is there once', () => {
  // The known answers: all three first moves draw; of the twelve two-move
  // families, O draws only by the centre against a corner, a corner against
  // the centre, and the centre, a neighbouring corner or the far edge
  // against an edge.
  const expected = { one: ['0-0', '0-1', '1-1'], two: ['0-0 1-1', '0-1 0-0', '0-1 1-1', '0-1 2-1', '1-1 0-0'] };
  for (const [id, list] of Object.entries(expected)) {
    const got = Openings.set(id).openings;
    assert.deepEqual(got.map((m) => m.join(' ')), list, id);
    for (const m of got) assert.equal(outcome(m), 0, `${m} draws`);
  }
  assert.deepEqual(Openings.set('none').openings, [[]]);
  // Every two-move opening that draws is a turn or mirror of one offered, and none that loses is.
  const offered = new Set(Openings.set('two').openings.map((m) => Openings.canonical(Openings.boardOf(m))));
  for (const x of CELLS) {
    for (const o of CELLS) {
      if (x === o) continue;
      const key = Openings.canonical(Openings.boardOf([x, o]));
      assert.equal(offered.has(key), outcome([x, o]) === 0, `${x} ${o}`);
    }
  }
});

test('the value of a position for the side to move', () => {
  const cases = [
    // [board as 9 marks, to move, value]
    ['XX.OO....', 'X', 1],     // X completes the top row
    ['XX.OO....', 'O', 1],     // O completes the middle row
    ['XXX.OO...', 'O', -1],    // X has already won
    ['XOXXOOOXX', 'X', 0],     // full, no line
    ['X...O...X', 'O', 0],     // O must take an edge, not a corner
    ['X.......X', 'O', -1],    // two corners on a diagonal but O missed the centre
  ];
  for (const [text, toMove, v] of cases) {
    const cells = [...text].map((c) => (c === '.' ? '' : c));
    assert.equal(Openings.value(cells, toMove), v, `${text} ${toMove}`);
  }
});

// The games of a league of n bots with `per` games a pairing and `count`
// openings: for each pairing a < b, its games' openings and holders of X.
function plan(n, per, count) {
  const out = [];
  for (let a = 0; a < n; a++) {
    for (let b = a + 1; b < n; b++) {
      for (let k = 0; k < per; k++) {
        const g = Openings.game(a, b, k, per, count);
        out.push({ a, b, k, opening: g.opening, x: g.aIsX ? a : b, o: g.aIsX ? b : a });
      }
    }
  }
  return out;
}

test('each opening with both colours, and X shared out within one game a bot', () => {
  for (let n = 2; n <= 8; n++) {
    for (let per = 1; per <= 7; per++) {
      for (const count of [1, 3, 5]) {
        const games = plan(n, per, count);
        const xs = Array(n).fill(0), played = Array(n).fill(0);
        for (const g of games) { xs[g.x]++; played[g.x]++; played[g.o]++; }
        // A bot holds X in half its games, to within half a game.
        const spread = Math.max(...xs.map((x, i) => Math.abs(2 * x - played[i])));
        assert.ok(spread <= (per % 2 ? 1 : 0), `n=${n} per=${per}: X counts ${xs}`);
        assert.ok(Math.max(...xs) - Math.min(...xs) <= 1, `n=${n} per=${per}: X counts ${xs}`);
        // Within a pairing, games 2j and 2j+1 share an opening with the colours swapped.
        for (const g of games) {
          if (g.k % 2 === 1) {
            const partner = games.find((h) => h.a === g.a && h.b === g.b && h.k === g.k - 1);
            assert.equal(g.opening, partner.opening);
            assert.equal(g.x, partner.o);
          }
        }
        // Openings come round evenly: counts a pairing plays each differ by at most one pair.
        const perOpening = Array(count).fill(0);
        games.filter((g) => g.a === 0 && g.b === 1).forEach((g) => perOpening[g.opening]++);
        assert.ok(Math.max(...perOpening) - Math.min(...perOpening) <= 2, `openings ${perOpening}`);
      }
    }
  }
});

test('one game a pairing among eight bots: X four times or three, never seven and none; a bot added changes no colour', () => {
  const xs = Array(8).fill(0);
  plan(8, 1, 1).forEach((g) => xs[g.x]++);
  assert.deepEqual(xs.slice().sort(), [3, 3, 3, 3, 4, 4, 4, 4]);
  // Among seven, every bot holds X in exactly three of its six pairings.
  const seven = Array(7).fill(0);
  plan(7, 3, 1).forEach((g) => seven[g.x]++);
  assert.deepEqual(seven, Array(7).fill(9));
  // The games of the first n bots are the same in a league of more: a league
  // grown by a bot keeps the games it has played.
  for (let n = 2; n < 8; n++) {
    const key = (g) => `${g.a}${g.b}${g.k}:${g.opening}${g.x}`;
    const more = new Set(plan(8, 3, 5).map(key));
    assert.ok(plan(n, 3, 5).every((g) => more.has(key(g))), `${n} bots`);
  }
});

test('an opening as a board', () => {
  assert.deepEqual(Openings.board(['0-1', '2-1']), { '0-1': 'X', '2-1': 'O' });
  assert.deepEqual(Openings.board([]), {});
});
