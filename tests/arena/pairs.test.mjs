// The ranges between bots: the difference of two ratings with its 95% range
// from the fit's covariance, and the likelihood of superiority, checked
// against the equations, a two-bot league solved by hand, and the way the
// ranges shrink with games while a bot's own ± does not.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { League, league, play } from './load.mjs';

const Pairs = createRequire(import.meta.url)('../../web/arena/pairs.js');
const ELO = 400 / Math.LN10;
const sig = (x) => 1 / (1 + Math.exp(-x));
const near = (got, want, tol, what) => assert.ok(Math.abs(got - want) <= tol, `${what}: ${got}, expected ${want}`);

test('the normal distribution function at known points', () => {
  // Tabled values of Phi.
  const table = [[0, 0.5], [0.5, 0.691462461274013], [1, 0.841344746068543], [1.959963984540054, 0.975],
    [2.5, 0.993790334674224], [3, 0.998650101968370], [-1, 0.158655253931457], [-3, 0.001349898031630],
    [6, 0.999999999013412]];
  for (const [x, p] of table) near(Pairs.phi(x), p, 1e-13, `Phi(${x})`);
});

test('a pair from given ratings and covariance, by the equations', () => {
  const ratings = [1600, 1500, 1400];
  const cov = [[400, 300, 100], [300, 500, 200], [100, 200, 600]];
  // Var(A - B) = 400 + 500 - 600 = 300; Var(A - C) = 400 + 600 - 200 = 800.
  const ab = Pairs.compare(ratings, cov, 0, 1);
  near(ab.diff, 100, 1e-12, 'diff');
  near(ab.error, 1.959963984540054 * Math.sqrt(300), 1e-9, 'error');
  near(ab.low, 100 - ab.error, 1e-9, 'low');
  near(ab.high, 100 + ab.error, 1e-9, 'high');
  near(ab.los, Pairs.phi(100 / Math.sqrt(300)), 1e-15, 'los');
  const ac = Pairs.compare(ratings, cov, 0, 2);
  near(ac.error, 1.959963984540054 * Math.sqrt(800), 1e-9, 'A-C error');
  // The other way round: the same range turned over, the complementary likelihood.
  const ba = Pairs.compare(ratings, cov, 1, 0);
  near(ba.diff, -100, 1e-12, 'B-A');
  near(ba.error, ab.error, 1e-12, 'B-A error');
  near(ba.los + ab.los, 1, 1e-15, 'LOS both ways');
  // A range whose low end is 0 says "better" with 97.5%.
  const edge = Pairs.compare([1.959963984540054, 0], [[1, 0], [0, 0]], 0, 1);
  near(edge.low, 0, 1e-12, 'low end');
  near(edge.los, 0.975, 1e-12, 'LOS at the edge');
  // Equal ratings: 50%; no variance at all: certain either way.
  assert.equal(Pairs.compare([1500, 1500], cov, 0, 1).los, 0.5);
  assert.equal(Pairs.compare([1510, 1500], [[0, 0], [0, 0]], 0, 1).los, 1);
  // Every pair once, the better first.
  const all = Pairs.all(ratings, cov, [2, 0, 1]);
  assert.deepEqual(all.map((p) => [p.a, p.b]), [[0, 2], [1, 2], [0, 1]]);
  assert.ok(all.every((p) => p.diff >= 0));
});

test('two bots, by hand: the difference is surer than either rating', async (s) => {
  // With A's strength x and B's -x (as the symmetric fit gives), the
  // information matrix is [[a, -w], [-w, a]] with w = n p (1 - p),
  // p = sig(2x) and a = w + sig(x)(1 - sig(x)); its inverse gives
  // Var(A - B) = 2 / (a + w) and Var(A) = a / (a^2 - w^2).
  for (const games of [['A>B', 'B=A', 'A>B'], Array(10).fill('A=B'), [...Array(30).fill('A>B'), ...Array(10).fill('B>A')]]) {
    await s.test(`${games.length} games`, () => {
      const t = play(league('AB'), games);
      const r = League.fitRatings(t);
      const x = (r[0].rating - 1500) / ELO, n = games.length;
      const w = n * sig(2 * x) * (1 - sig(2 * x)), a = w + sig(x) * (1 - sig(x));
      const pair = Pairs.compare(r.map((q) => q.rating), r.map((q) => q.cov), 0, 1);
      near(pair.error, 1.959963984540054 * ELO * Math.sqrt(2 / (a + w)), 1e-6, 'pair ±');
      near(r[0].error, 1.96 * ELO * Math.sqrt(a / (a * a - w * w)), 1e-6, 'own ±');
      near(pair.los, Pairs.phi(2 * x / Math.sqrt(2 / (a + w))), 1e-9, 'LOS');
      assert.ok(pair.error < r[0].error, `pair ± ${pair.error} against own ± ${r[0].error}`);
    });
  }
});

test('the range between two bots shrinks with games; their own ± stays wide', () => {
  // Three bots, A beating B and C three games in four, B and C even: the same
  // league at 40 and 4,000 games a pairing.
  const round = ['A>B', 'A>B', 'A>B', 'B>A', 'A>C', 'A>C', 'A>C', 'C>A', 'B>C', 'C>B', 'B=C', 'C=B'];
  const at = (times) => {
    const t = play(league('ABC'), Array(times).fill(round).flat());
    const r = League.fitRatings(t);
    return { own: r[0].error, pair: Pairs.compare(r.map((q) => q.rating), r.map((q) => q.cov), 0, 1) };
  };
  const few = at(10), many = at(1000);
  // 100 times the games: a tenth of the range, to within the prior draws' weight.
  near(few.pair.error / many.pair.error, 10, 0.3, 'shrink');
  assert.ok(many.own > 100, `own ± ${many.own} stays wide: the anchor is never played`);
  assert.ok(many.pair.low > 0 && many.pair.los > 0.999999, 'A surely better at 4,000 games');
  // A scores 3/4 against each: 400 log10(3) Elo.
  near(many.pair.diff, 400 * Math.log10(3), 0.5, 'the difference');
});
