// Ranges between bots: for every pair of bots the difference of their fitted
// ratings, its 95% range and the likelihood of superiority, from the
// Bradley-Terry fit's ratings and covariance.
//
// A bot's own ± is its standard error against the fixed 1500 reference
// player that anchors the scale; it stays wide however many games are played,
// because the anchor itself is never played. The question "is A better than
// B" is about the difference r_A - r_B, whose variance is
//   Var(r_A - r_B) = C_AA + C_BB - 2 C_AB
// with C the covariance of the fitted ratings (the inverse of the information
// matrix). Bots that share many games have strongly correlated ratings, so
// the difference is much surer than either rating: the range is
//   (r_A - r_B) ± 1.96 sqrt(Var(r_A - r_B))
// and the likelihood of superiority, the probability under the fit's normal
// approximation that A is the stronger, is
//   LOS = Phi((r_A - r_B) / sqrt(Var(r_A - r_B))).
//
// Pure: no DOM, no network, no other module; node loads it for the unit tests.
var Pairs = (function () {
  'use strict';

  var Z95 = 1.959963984540054;   // the two-sided 95% point of the standard normal

  // The standard normal distribution function, Phi(x) = erfc(-x / sqrt 2) / 2:
  // erf by its Taylor series below 2, erfc by its continued fraction
  // (evaluated by the modified Lentz method) above; absolute error near 1e-15.
  function phi(x) {
    if (x < 0) return 1 - phi(-x);
    var z = x / Math.SQRT2;
    return 1 - erfc(z) / 2;
  }
  function erfc(z) {
    if (z < 2) {
      var sum = z, term = z, n = 0;
      do {
        n++;
        term *= -z * z / n;
        var add = term / (2 * n + 1);
        sum += add;
      } while (Math.abs(add) > 1e-17 * Math.abs(sum));
      return 1 - 2 / Math.sqrt(Math.PI) * sum;
    }
    // erfc(z) = exp(-z^2) / sqrt(pi) * 1 / (z + (1/2) / (z + 1 / (z + (3/2) / (z + ...))))
    var tiny = 1e-300, f = z, c = z, d = 0;
    for (var k = 1; k < 200; k++) {
      var a = k / 2;
      d = z + a * d; if (Math.abs(d) < tiny) d = tiny; d = 1 / d;
      c = z + a / c; if (Math.abs(c) < tiny) c = tiny;
      var delta = c * d;
      f *= delta;
      if (Math.abs(delta - 1) < 1e-16) break;
    }
    return Math.exp(-z * z) / Math.sqrt(Math.PI) / f;
  }

  // The comparison of bots i and j from `ratings` (Elo) and `cov` (their
  // covariance, Elo squared): {diff, error, low, high, los}.
  function compare(ratings, cov, i, j) {
    var diff = ratings[i] - ratings[j];
    var variance = Math.max(0, cov[i][i] + cov[j][j] - 2 * cov[i][j]);
    var sd = Math.sqrt(variance);
    var error = Z95 * sd;
    var los = sd > 0 ? phi(diff / sd) : diff > 0 ? 1 : diff < 0 ? 0 : 0.5;
    return { diff: diff, error: error, low: diff - error, high: diff + error, los: los };
  }

  // Every pair i < j in the order of `order` (indices into ratings), the
  // better-rated first: [{a, b, diff, error, low, high, los}].
  function all(ratings, cov, order) {
    var out = [];
    for (var x = 0; x < order.length; x++) {
      for (var y = x + 1; y < order.length; y++) {
        var a = order[x], b = order[y];
        if (ratings[b] > ratings[a]) { var t = a; a = b; b = t; }
        var c = compare(ratings, cov, a, b);
        c.a = a; c.b = b;
        out.push(c);
      }
    }
    return out;
  }

  return { Z95: Z95, phi: phi, compare: compare, all: all };
})();
if (typeof module === 'object') module.exports = Pairs;
