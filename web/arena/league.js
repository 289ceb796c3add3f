// The league's arithmetic: a league's schedule (every pairing, each opening
// with both colours), counting a finished game into the standings, the leaderboard's
// order and its tie-break, shared ranks, the Bradley-Terry ratings, answer-time
// medians and the grades of moves. Pure (no DOM, no network): node loads it
// for the unit tests, and the tables, the exports and the playing all read the
// standings through it, so one rule is written once.
var League = (function () {
  'use strict';
  var newId = Rules.newId, ordinal = Rules.ordinal, plural = Rules.plural;

  var LETTERS = 'ABCDEFGH';
  var MAX_BOTS = 8, MIN_BOTS = 2;

  // A tournament: its bots (in entry order), settings and results. `entries`
  // are {letter, entered, url, name}; settings.openings names a set of
  // Openings.SETS (none by default).
  function newTournament(entries, settings) {
    var t = {
      id: newId('tournament'),
      perPairing: settings.perPairing,
      timeout: settings.timeout,
      atOnce: settings.atOnce,
      pace: settings.pace || 0,
      openingSet: Openings.set(settings.openings || 'none') ? settings.openings || 'none' : 'none',
      stop: new AbortController(),
      bots: entries.map(function (e, i) {
        return { index: i, letter: e.letter, entered: e.entered, url: e.url, name: e.name || 'Bot ' + e.letter, dropped: null,
          played: 0, points: 0, wins: 0, draws: 0, losses: 0, forfeits: 0, times: [], graded: 0, kept: 0, blunders: 0, slowWins: 0 };
      }),
      pairings: [], schedule: [], games: [], forfeitGroups: [], vs: [], done: 0, planned: 0, inFlight: [],
      startedAt: null, finishedAt: null, startedMs: 0, state: 'running', grading: 0, ratings: null
    };
    // t.vs[i][j]: bot i's games against bot j, its points, and its wins,
    // draws, losses and forfeits holding X and holding O.
    t.bots.forEach(function () {
      t.vs.push(t.bots.map(function () {
        return { games: 0, points: 0, x: { w: 0, d: 0, l: 0, f: 0 }, o: { w: 0, d: 0, l: 0, f: 0 } };
      }));
    });
    t.gamesPerBot = (t.bots.length - 1) * t.perPairing;
    for (var a = 0; a < t.bots.length; a++) {
      for (var b = a + 1; b < t.bots.length; b++) t.pairings.push({ a: a, b: b });
    }
    // Rounds: every pairing plays once per round, so the leaderboard grows
    // evenly; within a pairing each opening is played with both colours.
    var openings = Openings.set(t.openingSet).openings;
    for (var k = 0; k < t.perPairing; k++) {
      t.pairings.forEach(function (p, i) {
        var no = t.schedule.length + 1;
        var plan = Openings.game(p.a, p.b, k, t.perPairing, openings.length);
        var g = scheduledGame(t, no, i, plan.aIsX ? p.a : p.b, plan.aIsX ? p.b : p.a, openings[plan.opening]);
        g.round = k;
        t.schedule.push(g);
      });
    }
    t.planned = t.schedule.length;
    return t;
  }
  // `opening`: the cells marked before the bots take over, X first.
  function scheduledGame(t, no, pairing, x, o, opening) {
    return { no: no, id: t.id + '-' + no, pairing: pairing, x: x, o: o, opening: opening ? opening.slice() : [], moves: [],
      result: null, winner: null, forfeit: null, reason: null, kind: null, illegal: null, faultMs: null, graded: false };
  }
  // The mark of the game's i-th move by a bot (from 0): after an opening of
  // one mark O moves first.
  function markOf(g, i) { return (g.opening.length + i) % 2 ? 'O' : 'X'; }

  function botLabel(b) { return b.letter + ' (' + b.name + ')'; }

  // Leaderboard order: points, then wins, then fewer forfeits, then entry order.
  function ranked(t) {
    return t.bots.slice().sort(function (a, b) {
      return b.points - a.points || b.wins - a.wins || a.forfeits - b.forfeits || a.index - b.index;
    });
  }
  // Ranks of `order`: shared by bots equal in points, wins and forfeits, then skipped (1, 1, 3).
  function ranks(order) {
    var out = [];
    order.forEach(function (b, i) {
      var p = order[i - 1];
      out.push(p && p.points === b.points && p.wins === b.wins && p.forfeits === b.forfeits ? out[i - 1] : i + 1);
    });
    return out;
  }

  function median(sorted) {
    var n = sorted.length;
    if (!n) return null;
    return n % 2 ? sorted[(n - 1) / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
  }
  function timeStats(t, b) {
    if (b.fixedTimes) return b.fixedTimes;
    var s = b.times;
    return { median: median(s), max: s.length ? s[s.length - 1] : null };
  }
  // A bot's answer times are kept sorted as they come, so the medians drawn
  // with every table cost the same after any number of games.
  function addTime(b, ms) {
    var s = b.times, lo = 0, hi = s.length;
    while (lo < hi) {
      var mid = (lo + hi) >> 1;
      if (s[mid] <= ms) lo = mid + 1; else hi = mid;
    }
    if (lo === s.length) s.push(ms); else s.splice(lo, 0, ms);
  }
  function accuracy(b) { return b.graded ? b.kept / b.graded : null; }

  // ---- tournament: ratings ------------------------------------------------

  // Bradley–Terry strengths on the Elo scale, fitted by Newton's method to all
  // games at once: a win counts 1, a draw 1/2, a forfeit as a loss. Each bot
  // also has one draw against a fixed 1500 player, which keeps a bot that
  // never scores (or never drops a point) finite. The ± is 1.96 standard
  // errors from the inverse of the information matrix, whose row `cov` (in
  // Elo squared) each rating also carries for the ranges between bots.
  var ELO = 400 / Math.LN10;
  function fitRatings(t) {
    var n = t.bots.length, theta = t.bots.map(function () { return 0; });
    var cov = null;
    function sig(x) { return 1 / (1 + Math.exp(-x)); }
    for (var iter = 0; iter < 100; iter++) {
      var g = theta.map(function () { return 0; });
      var h = theta.map(function () { return theta.map(function () { return 0; }); });
      for (var i = 0; i < n; i++) {
        var p0 = sig(theta[i]);
        g[i] += 0.5 - p0;
        h[i][i] += p0 * (1 - p0);
        for (var j = i + 1; j < n; j++) {
          var v = t.vs[i][j];
          if (!v.games) continue;
          var p = sig(theta[i] - theta[j]), w = v.games * p * (1 - p);
          var d = v.points / 2 - v.games * p;
          g[i] += d; g[j] -= d;
          h[i][i] += w; h[j][j] += w; h[i][j] -= w; h[j][i] -= w;
        }
      }
      cov = invert(h);
      var step = 0;
      for (var a = 0; a < n; a++) {
        var delta = 0;
        for (var b = 0; b < n; b++) delta += cov[a][b] * g[b];
        delta = Math.max(-3, Math.min(3, delta));
        theta[a] += delta;
        step = Math.max(step, Math.abs(delta));
      }
      if (step < 1e-9) break;
    }
    return theta.map(function (x, k) {
      return { rating: 1500 + x * ELO, error: 1.96 * Math.sqrt(Math.max(0, cov[k][k])) * ELO,
        cov: cov[k].map(function (c) { return c * ELO * ELO; }) };
    });
  }
  // The inverse of a small symmetric positive definite matrix, by Gauss–Jordan.
  function invert(m) {
    var n = m.length, a = m.map(function (row, i) {
      return row.concat(row.map(function (_, j) { return i === j ? 1 : 0; }));
    });
    for (var c = 0; c < n; c++) {
      var piv = c;
      for (var r = c + 1; r < n; r++) if (Math.abs(a[r][c]) > Math.abs(a[piv][c])) piv = r;
      var tmp = a[c]; a[c] = a[piv]; a[piv] = tmp;
      var d = a[c][c];
      for (var k = 0; k < 2 * n; k++) a[c][k] /= d;
      for (var r2 = 0; r2 < n; r2++) {
        if (r2 === c) continue;
        var f = a[r2][c];
        if (f) for (var k2 = 0; k2 < 2 * n; k2++) a[r2][k2] -= f * a[c][k2];
      }
    }
    return a.map(function (row) { return row.slice(n); });
  }
  function ratingsOf(t) {
    if (!t.ratings) t.ratings = fitRatings(t);
    return t.ratings;
  }

  function resultText(t, g) {
    if (g.result === 'win') {
      var w = t.bots[g.winner];
      // Results kept without their moves cannot say on which mark.
      return w.letter + ' won with ' + (g.winner === g.x ? 'X' : 'O') + (g.moves.length ? ' on the ' + ordinal(g.opening.length + g.moves.length) + ' mark' : '');
    }
    if (g.result === 'draw') return 'draw';
    var f = t.bots[g.forfeit];
    return f.letter + ' forfeited: it ' + g.reason;
  }
  var GRADE_WORDS = {
    best: 'best', kept: 'kept the value', 'slower-win': 'slower win: a quicker one was there',
    'threw-win': 'blunder: threw away a win', 'threw-draw': 'blunder: threw away a draw'
  };
  function sign(x) { return x > 0 ? 1 : x < 0 ? -1 : 0; }
  function gradeOf(best, value) {
    if (value === best) return 'best';
    if (sign(value) < sign(best)) return best > 0 ? 'threw-win' : 'threw-draw';
    if (best > 0) return 'slower-win';
    return 'kept';
  }
  // Grades every move of `g`: the value each move kept (the win or the full
  // board scored at once, otherwise minus the value of the next position)
  // against the best value of the position it was played in.
  function countGrade(b, grade) {
    b.graded++;
    if (grade === 'threw-win' || grade === 'threw-draw') b.blunders++; else b.kept++;
    if (grade === 'slower-win') b.slowWins++;
  }
  var TIE_BREAK = 'points, then wins, then fewer forfeits; bots equal in all three share a rank, listed in entry order';
  function round1(x) { return x === null ? null : Math.round(x * 10) / 10; }

  // Counts a finished game into the standings and the bots' answer times.
  // Only finished games count, so a game cut short by Stop is in neither, on
  // the page as in the file.
  function finishGame(t, g) {
    var x = t.bots[g.x], o = t.bots[g.o];
    x.played++; o.played++;
    t.vs[g.x][g.o].games++; t.vs[g.o][g.x].games++;
    var asX = t.vs[g.x][g.o].x, asO = t.vs[g.o][g.x].o;
    if (g.result === 'draw') { asX.d++; asO.d++; } else if (g.winner === g.x) { asX.w++; asO[g.result === 'forfeit' ? 'f' : 'l']++; } else {
      asO.w++; asX[g.result === 'forfeit' ? 'f' : 'l']++;
    }
    if (g.result === 'draw') {
      x.draws++; o.draws++; x.points++; o.points++;
      t.vs[g.x][g.o].points++; t.vs[g.o][g.x].points++;
    } else {
      var w = t.bots[g.winner], l = g.winner === g.x ? o : x;
      w.wins++; w.points += 2;
      t.vs[w.index][l.index].points += 2;
      if (g.result === 'forfeit') {
        l.forfeits++;
        var group = null;
        t.forfeitGroups.forEach(function (f) { if (f.bot === l.index && f.kind === g.kind) group = f; });
        if (!group) { group = { bot: l.index, kind: g.kind, reason: g.reason, games: [] }; t.forfeitGroups.push(group); }
        // Games in play side by side end out of order; the list is by number.
        var at = group.games.length;
        while (at > 0 && group.games[at - 1] > g.no) at--;
        group.games.splice(at, 0, g.no);
      } else {
        l.losses++;
      }
    }
    g.moves.forEach(function (m) {
      if (m.grade) countGrade(t.bots[m.bot], m.grade);
      if (typeof m.ms === 'number') addTime(t.bots[m.bot], m.ms);
    });
    if (g.faultMs !== null && g.forfeit !== null) addTime(t.bots[g.forfeit], g.faultMs);
  }

  // The leaders as the leaderboard ranks them: every bot of rank 1, once a
  // game has been played.
  function leaders(t) {
    var order = ranked(t), rk = ranks(order);
    if (!t.done) return [];
    return order.filter(function (b, i) { return rk[i] === 1; });
  }
  function summary(t) {
    var lead = leaders(t);
    var text = t.done + ' of ' + t.planned + ' games played.';
    if (lead.length === 1) {
      text += ' Leading: bot ' + botLabel(lead[0]) + ' with ' + plural(lead[0].points, 'point', 'points') + ' from ' +
        plural(lead[0].played, 'game', 'games') + '.';
    } else if (lead.length > 1) {
      text += ' Sharing the lead with ' + plural(lead[0].points, 'point', 'points') + ': bots ' +
        lead.map(function (b) { return b.letter; }).join(', ') + '.';
    }
    return text;
  }

  // Bots dropped at the start forfeit every game; a game between two of them
  // would hand one a win with no move played, so such games are left out of
  // the schedule (the rest keep their order and are numbered again).
  function leaveOutDropped(t) {
    t.schedule = t.schedule.filter(function (g) { return !(t.bots[g.x].dropped && t.bots[g.o].dropped); });
    t.schedule.forEach(function (g, i) { g.no = i + 1; g.id = t.id + '-' + g.no; });
    t.planned = t.schedule.length;
  }


  return { LETTERS: LETTERS, MAX_BOTS: MAX_BOTS, MIN_BOTS: MIN_BOTS, newTournament: newTournament,
    scheduledGame: scheduledGame, markOf: markOf, botLabel: botLabel, ranked: ranked, ranks: ranks, median: median,
    timeStats: timeStats, accuracy: accuracy, ELO: ELO, fitRatings: fitRatings, invert: invert, ratingsOf: ratingsOf,
    resultText: resultText, GRADE_WORDS: GRADE_WORDS, sign: sign, gradeOf: gradeOf, countGrade: countGrade,
    TIE_BREAK: TIE_BREAK, round1: round1, finishGame: finishGame, leaders: leaders, summary: summary,
    addTime: addTime, leaveOutDropped: leaveOutDropped };
})();
if (typeof module === 'object') module.exports = League;
