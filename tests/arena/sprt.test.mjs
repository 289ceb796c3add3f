// The sequential test: Wald's bounds, the logistic Elo scale, the GSPRT's
// log-likelihood ratio against cases solved by hand and against a search of
// the constrained likelihood written apart from the module's, the normal
// approximation it tends to near the hypotheses, and when it stops.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const Sprt = createRequire(import.meta.url)('../../web/arena/sprt.js');
const near = (got, want, tol, what) => assert.ok(Math.abs(got - want) <= tol, `${what}: ${got}, expected ${want}`);

test("Wald's bounds and the Elo scale at known values", () => {
  // alpha = beta = 0.05 gives the familiar [-2.94, 2.94]: ln 19.
  const b = Sprt.bounds(0.05, 0.05);
  near(b.upper, Math.log(19), 1e-15, 'upper');
  near(b.lower, -Math.log(19), 1e-15, 'lower');
  near(b.upper, 2.944438979, 1e-9, 'upper figure');
  const c = Sprt.bounds(0.05, 0.1);
  near(c.lower, -2.251291799, 1e-9, 'lower at beta 0.1');
  near(c.upper, 2.890371758, 1e-9, 'upper at beta 0.1');
  // 400 points: ten to one.
  near(Sprt.score(400), 10 / 11, 1e-15, 's(400)');
  near(Sprt.score(0), 0.5, 0, 's(0)');
  near(Sprt.score(-123) + Sprt.score(123), 1, 1e-15, 'symmetry');
  near(Sprt.score(200), 0.759746926647958, 1e-12, 's(200)');
});

test('the LLR in cases solved by hand', () => {
  const s0 = Sprt.score(0), s1 = Sprt.score(200);
  const cases = [
    // [counts [losses, draws, wins], LLR]: without draws the draw is given no
    // probability and the model is a coin with P(win) = s; draws alone, with
    // s above 1/2, leave the rest to wins: P(draw) = 2 (1 - s).
    [[0, 0, 1], Math.log(s1 / s0)],
    [[1, 0, 0], Math.log((1 - s1) / (1 - s0))],
    [[1, 0, 3], 3 * Math.log(s1 / s0) + Math.log((1 - s1) / (1 - s0))],
    [[0, 5, 0], 5 * Math.log(2 * (1 - s1))],
    [[0, 0, 0], 0],
  ];
  for (const [counts, want] of cases) near(Sprt.llr(counts, 'trinomial', 0, 200), want, 1e-9, `${counts}`);
  // A pair of games both won scores 1 as a pair; pairs won or lost only are a coin too.
  near(Sprt.llr([0, 0, 0, 0, 1], 'pentanomial', 0, 200), Math.log(s1 / s0), 1e-9, 'one pair won');
  near(Sprt.llr([2, 0, 0, 0, 5], 'pentanomial', 0, 200), Sprt.llr([2, 0, 5], 'trinomial', 0, 200), 1e-9, 'pairs as a coin');
  // Swapping the hypotheses turns the ratio over.
  near(Sprt.llr([7, 11, 13], 'trinomial', 0, 50), -Sprt.llr([7, 11, 13], 'trinomial', 50, 0), 1e-9, 'swapped');
});

// The greatest log-likelihood of trinomial counts whose expected score is s,
// by a golden-section search over P(win), which fixes the rest:
// P(draw) = 2 (s - P(win)), P(loss) = 1 - P(win) - P(draw).
function maxLogLik([l, d, w], s) {
  const f = (pw) => {
    const pd = 2 * (s - pw), pl = 1 - pw - pd;
    const term = (n, p) => (n ? n * Math.log(Math.max(p, 1e-300)) : 0);
    return term(l, pl) + term(d, pd) + term(w, pw);
  };
  let a = Math.max(0, 2 * s - 1), b = s;
  const g = (Math.sqrt(5) - 1) / 2;
  for (let i = 0; i < 300; i++) {
    const c = b - g * (b - a), e = a + g * (b - a);
    if (f(c) < f(e)) a = c; else b = e;
  }
  return f((a + b) / 2);
}

test('the LLR is the ratio of the greatest likelihoods under each expected score', () => {
  const cases = [[[3, 5, 9], 0, 100], [[40, 30, 10], -50, 50], [[12, 80, 15], 0, 10], [[0, 20, 3], 0, 150],
    [[5, 0, 1], 0, 20], [[1000, 1500, 1100], 0, 5]];
  for (const [counts, e0, e1] of cases) {
    const want = maxLogLik(counts, Sprt.score(e1)) - maxLogLik(counts, Sprt.score(e0));
    near(Sprt.llr(counts, 'trinomial', e0, e1), want, 1e-6 * Math.max(1, Math.abs(want)), `${counts} ${e0} ${e1}`);
  }
});

test('near the hypotheses the LLR is the normal approximation', () => {
  // LLR ~ N (s1 - s0)(2 m - s0 - s1) / (2 v), m and v the mean and variance
  // of a game's score, when m lies between s0 and s1 and they are close.
  const counts = [2950, 4000, 3050], n = 10000;
  const m = (0.5 * counts[1] + counts[2]) / n, v = (0.25 * counts[1] + counts[2]) / n - m * m;
  const s0 = Sprt.score(0), s1 = Sprt.score(5);
  const approx = n * (s1 - s0) * (2 * m - s0 - s1) / (2 * v);
  const exact = Sprt.llr(counts, 'trinomial', 0, 5);
  near(exact, approx, 0.01 * Math.abs(approx), 'LLR');
});

test('the test stops when the LLR first reaches a bound, within the games Wald predicts', () => {
  const p = { elo0: 0, elo1: 200, alpha: 0.05, beta: 0.05 };
  // Every game won: ln(s1 / s0) = 0.4184 a game, the bound ln 19 after 7.04 games: the 8th.
  const won = Sprt.sequence(Array(20).fill(1), p);
  assert.equal(won.decided, 'H1');
  assert.equal(won.at, 8);
  near(Sprt.expectedGames([0, 0, 1], p), Math.log(19) / Math.log(Sprt.score(200) / 0.5), 1e-9, 'expected games');
  // Every game lost: ln((1 - s1) / (1 - s0)) = -0.733 a game, past -ln 19 in the 5th.
  const lost = Sprt.sequence(Array(20).fill(0), p);
  assert.deepEqual([lost.decided, lost.at], ['H0', 5]);
  // Draws only, the hypotheses -100 and +100 either side of them: the LLR stays at 0.
  const even = Sprt.sequence(Array(30).fill(0.5), { elo0: -100, elo1: 100, alpha: 0.05, beta: 0.05 });
  assert.equal(even.decided, null);
  near(even.llr, 0, 1e-9, 'symmetric hypotheses, even play');
  // The state reports the bounds and the games, pairs counting two.
  const st = Sprt.test([1, 2, 3, 4, 5], 'pentanomial', p);
  assert.equal(st.games, 30);
  assert.equal(Sprt.test([1, 2, 3], 'trinomial', p).games, 6);
  assert.equal(st.upper, Math.log(19));
});
