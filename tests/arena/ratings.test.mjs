// The Bradley-Terry ratings: the fit solves its own score equations, one
// virtual draw per bot against a 1500 player keeps every rating finite, and
// the ± is 1.96 standard errors from the inverse of the information matrix.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { League, league, play } from './load.mjs';

const ELO = 400 / Math.LN10;
const sig = (x) => 1 / (1 + Math.exp(-x));

// x with f(x) = 0 for an increasing f, by bisection: a solver that shares
// nothing with the fit's Newton steps.
function root(f, lo = -50, hi = 50) {
  for (let i = 0; i < 200; i++) {
    const mid = (lo + hi) / 2;
    if (f(mid) > 0) hi = mid; else lo = mid;
  }
  return (lo + hi) / 2;
}

test('two bots, by hand: the symmetric solution of the score equation', async (s) => {
  // A scores `score` of `n` games against B. By symmetry B's strength is -x,
  // and A's equation is score - n sig(2x) + 1/2 - sig(x) = 0.
  const cases = [
    { games: ['A>B'] },
    { games: ['A>B', 'B=A', 'A>B'] },
    { games: ['A>B', 'B>A'] },
    { games: ['A!B', 'B<A', 'A<B', 'B=A'] },
    { games: Array(20).fill('A>B') },
  ];
  for (const c of cases) {
    await s.test(c.games.join(' '), () => {
      const t = play(league('AB'), c.games);
      const n = c.games.length, score = t.bots[0].points / 2;
      const x = root((v) => n * sig(2 * v) + sig(v) - 0.5 - score);
      const p = sig(2 * x), p0 = sig(x), w = n * p * (1 - p), a = p0 * (1 - p0) + w;
      const error = 1.96 * Math.sqrt(a / (a * a - w * w)) * ELO;
      const r = League.fitRatings(t);
      assert.ok(Math.abs(r[0].rating - (1500 + x * ELO)) < 1e-6, `A's rating ${r[0].rating}, by hand ${1500 + x * ELO}`);
      assert.ok(Math.abs(r[1].rating - (1500 - x * ELO)) < 1e-6, `B's rating ${r[1].rating}`);
      assert.ok(Math.abs(r[0].error - error) < 1e-6 && Math.abs(r[1].error - error) < 1e-6, `± ${r[0].error}, by hand ${error}`);
    });
  }
});

test('a league of four: the score equations hold at the fit', () => {
  const t = play(league('ABCD', 1), ['A>B', 'A=C', 'D<A', 'B>C', 'B=D', 'C<D', 'B<A', 'C¡A', 'D=B', 'C>B']);
  const r = League.fitRatings(t);
  const theta = r.map((x) => (x.rating - 1500) / ELO);
  theta.forEach((ti, i) => {
    let g = 0.5 - sig(ti);
    theta.forEach((tj, j) => {
      const v = t.vs[i][j];
      if (i !== j && v.games) g += v.points / 2 - v.games * sig(ti - tj);
    });
    assert.ok(Math.abs(g) < 1e-9, `bot ${t.bots[i].letter}: the score equation is off by ${g}`);
  });
  // More points, higher rating, here where no pairing is lopsided enough to say otherwise.
  const byPoints = t.bots.slice().sort((p, q) => q.points - p.points).map((b) => b.index);
  for (let k = 1; k < byPoints.length; k++) {
    if (t.bots[byPoints[k - 1]].points > t.bots[byPoints[k]].points) assert.ok(r[byPoints[k - 1]].rating > r[byPoints[k]].rating);
  }
});

test('bots that never score or never drop a point stay finite', () => {
  const t = play(league('ABC'), Array(30).fill('A>B').concat(Array(30).fill('C<A'), Array(30).fill('B=C')));
  const r = League.fitRatings(t);
  r.forEach((x) => assert.ok(Number.isFinite(x.rating) && Number.isFinite(x.error) && x.error > 0));
  assert.ok(r[0].rating > r[1].rating && r[0].rating > r[2].rating);
  assert.ok(Math.abs(r[1].rating - r[2].rating) < 1e-6, 'B and C played alike and must rate alike');
});

test('no games: every bot 1500, the prior draw alone in the ±', () => {
  const r = League.fitRatings(league('ABC'));
  // Information sig'(0) = 1/4 from the one draw: ± 1.96 * 2 * ELO.
  r.forEach((x) => {
    assert.equal(x.rating, 1500);
    assert.ok(Math.abs(x.error - 1.96 * 2 * ELO) < 1e-9);
  });
});

test('the inverse of a symmetric positive definite matrix', () => {
  const m = [[4, -1, 0.5], [-1, 3, -2], [0.5, -2, 5]];
  const inv = League.invert(m);
  m.forEach((row, i) => row.forEach((_, j) => {
    const e = row.reduce((sum, v, k) => sum + v * inv[k][j], 0);
    assert.ok(Math.abs(e - (i === j ? 1 : 0)) < 1e-12, `(m inv)[${i}][${j}] = ${e}`);
  }));
});
