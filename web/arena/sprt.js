// The sequential probability ratio test for "is bot A better than bot B":
// H0, A is elo0 stronger than B, against H1, A is elo1 stronger, with the
// error rates alpha (accepting H1 when H0 holds) and beta (accepting H0 when
// H1 holds).
//
// Elo is the logistic scale: a difference of e points gives the stronger an
// expected score of s(e) = 1 / (1 + 10^(-e / 400)) a game, a win scoring 1,
// a draw 1/2 and a loss 0.
//
// The log-likelihood ratio is that of the generalized SPRT: the outcomes are
// a multinomial, and under each hypothesis its probabilities are those of
// greatest likelihood among all whose expected score is s(elo0), or s(elo1).
// That maximum has a closed form but for one number (the dual of the
// constrained maximum, as in A. B. Owen, "Empirical likelihood", 2001, ch. 2):
// with n_i outcomes of score a_i out of N,
//   max log L(s) = sum n_i ln(n_i / N) - max over l of h(l),
//   h(l) = sum n_i ln(1 + l (a_i - s)),
// over the l with 1 + l (a_k - s) >= 0 for every outcome k that could occur,
// seen or not (an unseen outcome takes the probability the seen ones leave
// when the maximum is at that end). So LLR = h*(s(elo0)) - h*(s(elo1)).
// Two models of the outcomes are offered:
//   trinomial:   each game on its own, win / draw / loss (scores 1, 1/2, 0);
//   pentanomial: the two games of one opening with the colours swapped, as a
//                pair scoring 0, 1/4, 1/2, 3/4 or 1 a game.
//
// The test stops the first time the LLR leaves (B, A), with Wald's bounds
// (A. Wald, "Sequential tests of statistical hypotheses", Ann. Math.
// Statist. 16 (1945), 117-186):
//   A = ln((1 - beta) / alpha)   at or above: accept H1 (A is better)
//   B = ln(beta / (1 - alpha))   at or below: accept H0
//
// Pure: no DOM, no network, no other module; node loads it for the unit tests.
var Sprt = (function () {
  'use strict';

  var MODELS = {
    trinomial: { scores: [0, 0.5, 1], names: ['losses', 'draws', 'wins'] },
    pentanomial: { scores: [0, 0.25, 0.5, 0.75, 1], names: ['0', '1/2', '1', '3/2', '2'] }
  };

  function score(elo) { return 1 / (1 + Math.pow(10, -elo / 400)); }
  function bounds(alpha, beta) {
    return { lower: Math.log(beta / (1 - alpha)), upper: Math.log((1 - beta) / alpha) };
  }

  // max over the allowed l of h(l) for `counts` of outcomes scoring `scores`,
  // under expected score s (strictly between the least and the greatest score).
  function hMax(counts, scores, s) {
    var lo = -Infinity, hi = Infinity;
    scores.forEach(function (a) {
      if (a > s) lo = Math.max(lo, -1 / (a - s));
      if (a < s) hi = Math.min(hi, 1 / (s - a));
    });
    function slope(l) {
      var d = 0;
      counts.forEach(function (n, i) { if (n) d += n * (scores[i] - s) / (1 + l * (scores[i] - s)); });
      return d;
    }
    function h(l) {
      var v = 0;
      counts.forEach(function (n, i) { if (n) v += n * Math.log(1 + l * (scores[i] - s)); });
      return v;
    }
    // h is concave: its slope falls from lo to hi. At an end where a seen
    // outcome's probability would be infinite the slope is infinite inwards,
    // so the maximum is inside; at an end set by an unseen outcome it may be
    // at the end itself.
    var sLo = slope(lo), sHi = slope(hi);
    if (!(sLo > 0)) return h(lo);
    if (!(sHi < 0)) return h(hi);
    var a = lo, b = hi;
    for (var k = 0; k < 200 && b - a > 1e-15 * Math.max(1, Math.abs(a) + Math.abs(b)); k++) {
      var mid = (a + b) / 2;
      if (slope(mid) > 0) a = mid; else b = mid;
    }
    return h((a + b) / 2);
  }

  // The LLR of H1 against H0 for `counts` (in the model's order of scores).
  function llr(counts, model, elo0, elo1) {
    var scores = MODELS[model].scores;
    var total = counts.reduce(function (p, q) { return p + q; }, 0);
    if (!total) return 0;
    return hMax(counts, scores, score(elo0)) - hMax(counts, scores, score(elo1));
  }

  // The test's state for `counts`: {llr, lower, upper, games, decided:
  // null | 'H1' | 'H0'} with `games` the games behind the counts.
  function test(counts, model, p) {
    var b = bounds(p.alpha, p.beta), v = llr(counts, model, p.elo0, p.elo1);
    var n = counts.reduce(function (x, y) { return x + y; }, 0);
    return { llr: v, lower: b.lower, upper: b.upper, games: model === 'pentanomial' ? 2 * n : n,
      decided: v >= b.upper ? 'H1' : v <= b.lower ? 'H0' : null };
  }

  // Runs the test over `outcomes` in the order played (scores of A: 1, 1/2, 0)
  // and says after which game it first decided: {decided, at, llr, lower, upper}
  // with at null while it has not.
  function sequence(outcomes, p) {
    var counts = [0, 0, 0], st = test(counts, 'trinomial', p);
    for (var i = 0; i < outcomes.length; i++) {
      counts[outcomes[i] * 2]++;
      st = test(counts, 'trinomial', p);
      if (st.decided) return { decided: st.decided, at: i + 1, llr: st.llr, lower: st.lower, upper: st.upper };
    }
    return { decided: null, at: null, llr: st.llr, lower: st.lower, upper: st.upper };
  }

  // Wald's approximation of the games the trinomial test needs when the games
  // come out with probabilities `probs` ([loss, draw, win]): the bound it is
  // headed for over the LLR each game adds on average. The GSPRT's LLR over N
  // games tends to N times the LLR of the probabilities themselves, which is
  // that average. Infinity when the LLR does not drift away from 0.
  function expectedGames(probs, p) {
    var drift = llr(probs, 'trinomial', p.elo0, p.elo1), b = bounds(p.alpha, p.beta);
    if (drift > 0) return b.upper / drift;
    if (drift < 0) return b.lower / drift;
    return Infinity;
  }

  return { MODELS: MODELS, score: score, bounds: bounds, llr: llr, test: test, sequence: sequence,
    expectedGames: expectedGames };
})();
if (typeof module === 'object') module.exports = Sprt;
