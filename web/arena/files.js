// The results as a file: the JSON export (also the form in which the browser
// keeps the league, web/arena/store.js) and the two CSV tables, and opening
// such a file again, which recounts the standings from its games and refuses
// a file that does not add up. Touches the document only when its functions are called.
var Files = (function () {
  'use strict';
  var CELLS = Rules.CELLS, winningLine = Rules.winningLine;
  var GRADE_WORDS = League.GRADE_WORDS, LETTERS = League.LETTERS, MAX_BOTS = League.MAX_BOTS,
    MIN_BOTS = League.MIN_BOTS, markOf = League.markOf, TIE_BREAK = League.TIE_BREAK, accuracy = League.accuracy,
    finishGame = League.finishGame, newTournament = League.newTournament, ranked = League.ranked,
    ranks = League.ranks, ratingsOf = League.ratingsOf, round1 = League.round1, scheduledGame = League.scheduledGame,
    timeStats = League.timeStats;
  var $ = Dom.$;

  // ---- tournament: export, the kept copy and opening a file ---------------

  var FORMAT = 'tictactoe-arena-results';
  var KEPT = 'tictactoe-arena:last-tournament';
  var exportUrls = [];
  function csvLine(values) {
    return values.map(function (v) {
      var s = v === null || v === undefined ? '' : String(v);
      return /[",\r\n]/.test(s) ? '"' + s.replace(/"/g, '""') + '"' : s;
    }).join(',') + '\r\n';
  }
  // The results as one object: what the JSON export holds, what the browser
  // keeps, and what opening such a file reads back. Moves are left out when
  // `withMoves` is false, or when the league itself lost them (opened from
  // results kept without them): then movesOmitted says so, and a game's
  // record has no list of moves rather than an empty one.
  function exportData(t, withMoves) {
    var order = ranked(t), rk = ranks(order), rt = ratingsOf(t);
    var moves = withMoves && !t.movesOmitted;
    return {
      format: FORMAT,
      version: 1,
      state: t.state,
      startedAt: t.startedAt,
      finishedAt: t.finishedAt,
      plannedGames: t.planned,
      gamesPlayed: t.games.length,
      settings: { gamesPerPairing: t.perPairing, timeoutSeconds: t.timeout / 1000, gamesAtOnce: t.atOnce, openings: t.openingSet },
      points: { win: 2, draw: 1, loss: 0, forfeit: 0 },
      tieBreak: TIE_BREAK,
      movesOmitted: !moves,
      bots: order.map(function (b, i) {
        var ts = timeStats(t, b), acc = accuracy(b);
        return { letter: b.letter, url: b.entered, name: b.name, rank: rk[i], points: b.points, played: b.played,
          wins: b.wins, draws: b.draws, losses: b.losses, forfeits: b.forfeits,
          rating: round1(rt[b.index].rating), ratingRange95: round1(rt[b.index].error),
          accuracy: acc === null ? null : Math.round(acc * 10000) / 10000, movesGraded: b.graded, blunders: b.blunders, slowerWins: b.slowWins,
          medianMs: round1(ts.median), maxMs: round1(ts.max), dropped: b.dropped };
      }),
      crossTable: order.map(function (b) {
        var row = {}, colours = {};
        order.forEach(function (o) {
          if (o === b) return;
          var v = t.vs[b.index][o.index];
          row[o.letter] = v.points;
          colours[o.letter] = { asX: colourRecord(v.x), asO: colourRecord(v.o) };
        });
        return { letter: b.letter, against: row, byColour: colours };
      }),
      // Every pair, the better-rated first: the difference, its 95% range and the likelihood of superiority.
      pairs: Pairs.all(rt.map(function (r) { return r.rating; }), rt.map(function (r) { return r.cov; }),
        order.map(function (b) { return b.index; })).map(function (p) {
        return { a: t.bots[p.a].letter, b: t.bots[p.b].letter, difference: round1(p.diff), range95: round1(p.error),
          superiority: Math.round(p.los * 1e6) / 1e6 };
      }),
      games: t.games.slice().sort(function (a, b) { return a.no - b.no; }).map(function (g) { return gameRecord(t, g, moves); })
    };
  }
  // One game as the export writes it (and the kept league stores it).
  function gameRecord(t, g, withMoves) {
    var L = function (i) { return i === null ? null : t.bots[i].letter; };
    var out = { game: g.no, x: L(g.x), o: L(g.o), opening: g.opening.slice(), result: g.result, winner: L(g.winner), forfeit: L(g.forfeit),
      reason: g.reason, kind: g.kind, illegal: g.illegal, faultMs: g.faultMs };
    if (withMoves) {
      out.moves = g.moves.map(function (m) {
        return { cell: m.cell, mark: m.mark, bot: t.bots[m.bot].letter, ms: m.ms, score: m.score,
          best: m.best === undefined ? null : m.best, grade: m.grade || null };
      });
    }
    return out;
  }
  function colourRecord(c) { return { wins: c.w, draws: c.d, losses: c.l, forfeits: c.f }; }
  function setExport(id, name, type, text) {
    var a = $(id);
    var url = URL.createObjectURL(new Blob([text], { type: type }));
    exportUrls.push(url);
    a.href = url;
    a.setAttribute('download', name);
    a.removeAttribute('aria-disabled');
  }
  function renderExports(t) {
    exportUrls.forEach(function (u) { URL.revokeObjectURL(u); });
    exportUrls = [];
    var data = exportData(t, true);
    setExport('export-json', 'tournament.json', 'application/json', JSON.stringify(data, null, 1) + '\n');
    var games = csvLine(['game', 'x_bot', 'x_url', 'x_name', 'o_bot', 'o_url', 'o_name', 'result', 'winner', 'forfeit', 'reason', 'moves', 'ms', 'opening']);
    t.games.slice().sort(function (a, b) { return a.no - b.no; }).forEach(function (g) {
      var x = t.bots[g.x], o = t.bots[g.o];
      games += csvLine([g.no, x.letter, x.entered, x.name, o.letter, o.entered, o.name, g.result,
        g.winner === null ? '' : t.bots[g.winner].letter, g.forfeit === null ? '' : t.bots[g.forfeit].letter, g.reason,
        g.moves.map(function (m) { return m.cell; }).join(' '), g.moves.map(function (m) { return m.ms; }).join(' '),
        g.opening.join(' ')]);
    });
    setExport('export-csv', 'tournament-games.csv', 'text/csv', games);
    var table = csvLine(['rank', 'bot', 'url', 'name', 'played', 'points', 'wins', 'draws', 'losses', 'forfeits',
      'rating', 'rating_range_95', 'accuracy', 'median_ms', 'max_ms']);
    data.bots.forEach(function (b) {
      table += csvLine([b.rank, b.letter, b.url, b.name, b.played, b.points, b.wins, b.draws, b.losses, b.forfeits,
        b.rating, b.ratingRange95, b.accuracy, b.medianMs, b.maxMs]);
    });
    setExport('export-standings', 'tournament-leaderboard.csv', 'text/csv', table);
  }
  function clearExports() {
    ['export-json', 'export-csv', 'export-standings'].forEach(function (id) {
      var a = $(id);
      a.removeAttribute('href');
      a.removeAttribute('download');
      a.setAttribute('aria-disabled', 'true');
    });
  }

  function NotResults(why) { this.why = why; }
  // Rebuilds a tournament from exported results, checking them on the way:
  // the standings are recounted from the games and must agree with the file.
  // The moves' grades are taken only from the copy this page kept itself
  // (`keptHere`); those of an opened file are left for the grader to give
  // again, so a file cannot claim an accuracy its moves do not have.
  function fromExport(data, keptHere) {
    function bad(why) { throw new NotResults(why); }
    if (!data || typeof data !== 'object' || Array.isArray(data)) bad('it is not a JSON object');
    if (data.format !== FORMAT) bad('it does not say "format": "' + FORMAT + '"');
    if (data.state !== 'done' && data.state !== 'stopped') bad('its "state" is neither "done" nor "stopped"');
    if (!Array.isArray(data.bots) || data.bots.length < MIN_BOTS || data.bots.length > MAX_BOTS) bad('it does not list 2 to 8 bots');
    var seen = {};
    data.bots.forEach(function (b) {
      if (!b || typeof b.letter !== 'string' || LETTERS.indexOf(b.letter) < 0 || b.letter.length !== 1 || seen[b.letter]) bad('a bot has no letter of its own');
      if (typeof b.url !== 'string' || typeof b.name !== 'string') bad('bot ' + b.letter + ' has no URL or name');
      seen[b.letter] = b;
    });
    var s = data.settings || {};
    if (!Number.isInteger(s.gamesPerPairing) || s.gamesPerPairing < 1 || s.gamesPerPairing > 1000) bad('its settings give no games per pairing');
    if (typeof s.timeoutSeconds !== 'number' || !(s.timeoutSeconds > 0)) bad('its settings give no time-out');
    if (!Array.isArray(data.games)) bad('it has no list of games');
    var letters = Object.keys(seen).sort();
    var t = newTournament(letters.map(function (l) {
      return { letter: l, entered: seen[l].url, url: seen[l].url, name: seen[l].name };
    }), { perPairing: s.gamesPerPairing, timeout: Math.round(s.timeoutSeconds * 1000), atOnce: s.gamesAtOnce || 1,
      openings: typeof s.openings === 'string' ? s.openings : 'none' });
    var at = {};
    letters.forEach(function (l, i) { at[l] = i; t.bots[i].dropped = seen[l].dropped || null; });
    var numbers = {};
    data.games.forEach(function (d) {
      if (!d || !Number.isInteger(d.game) || d.game < 1 || numbers[d.game]) bad('a game has no number of its own');
      var where = 'game ' + d.game;
      if (!(d.x in at) || !(d.o in at) || d.x === d.o) bad(where + ' does not name two of its bots');
      var x = at[d.x], o = at[d.o], lo = Math.min(x, o), hi = Math.max(x, o);
      var pairing = -1;
      t.pairings.forEach(function (p, i) { if (p.a === lo && p.b === hi) pairing = i; });
      // A file from before openings has none: every game from the empty board.
      var opening = d.opening === undefined ? [] : d.opening;
      if (!Array.isArray(opening) || opening.length > 8 || opening.some(function (c, i) { return CELLS.indexOf(c) < 0 || opening.indexOf(c) !== i; }) ||
          winningLine(Openings.board(opening))) bad(where + ' has an opening that cannot be');
      var g = scheduledGame(t, d.game, pairing, x, o, opening);
      if (d.result === 'win' || d.result === 'forfeit') {
        if (!(d.winner in at) || (at[d.winner] !== x && at[d.winner] !== o)) bad(where + ' has no winner of its own');
        g.winner = at[d.winner];
      } else if (d.result !== 'draw') {
        bad(where + ' has no result');
      }
      g.result = d.result;
      if (d.result === 'forfeit') {
        if (!(d.forfeit in at) || at[d.forfeit] === g.winner || (at[d.forfeit] !== x && at[d.forfeit] !== o)) bad(where + ' does not say who forfeited');
        g.forfeit = at[d.forfeit];
        g.reason = typeof d.reason === 'string' ? d.reason : 'forfeited';
        g.kind = typeof d.kind === 'string' ? d.kind : 'fault';
        g.illegal = CELLS.indexOf(d.illegal) >= 0 ? d.illegal : null;
      }
      g.faultMs = typeof d.faultMs === 'number' ? d.faultMs : null;
      if (d.moves === undefined) t.movesOmitted = true;
      else {
        if (!Array.isArray(d.moves) || d.moves.length > 9 - opening.length) bad(where + ' has a bad list of moves');
        var used = {};
        opening.forEach(function (c) { used[c] = true; });
        g.moves = d.moves.map(function (m, i) {
          if (!m || CELLS.indexOf(m.cell) < 0 || used[m.cell] || m.mark !== markOf(g, i)) bad(where + ' has a move that cannot be');
          used[m.cell] = true;
          var mv = { cell: m.cell, mark: m.mark, bot: m.mark === 'X' ? x : o, ms: typeof m.ms === 'number' ? m.ms : null,
            score: typeof m.score === 'number' ? m.score : null };
          if (keptHere && GRADE_WORDS[m.grade] && typeof m.best === 'number') { mv.grade = m.grade; mv.best = m.best; }
          return mv;
        });
        g.graded = g.moves.every(function (m) { return !!m.grade; });
      }
      numbers[d.game] = true;
      t.games.push(g);
      finishGame(t, g);
    });
    t.bots.forEach(function (b) {
      var d = seen[b.letter];
      if (d.points !== undefined && d.points !== b.points) bad('bot ' + b.letter + '\'s points (' + d.points + ') do not add up to its games (' + b.points + ')');
      if (t.movesOmitted) {
        // Without the moves the times and the grades are the file's own.
        b.fixedTimes = { median: typeof d.medianMs === 'number' ? d.medianMs : null, max: typeof d.maxMs === 'number' ? d.maxMs : null };
        if (keptHere && typeof d.accuracy === 'number' && d.movesGraded) { b.graded = d.movesGraded; b.kept = Math.round(d.accuracy * d.movesGraded); b.blunders = d.blunders || 0; b.slowWins = d.slowerWins || 0; }
      }
    });
    if (data.movesOmitted) t.movesOmitted = true;
    t.state = data.state;
    t.startedAt = typeof data.startedAt === 'string' ? data.startedAt : null;
    t.finishedAt = typeof data.finishedAt === 'string' ? data.finishedAt : null;
    if (Number.isInteger(data.plannedGames) && data.plannedGames >= t.games.length) t.planned = data.plannedGames;
    t.done = t.games.length;
    t.stop = null;
    return t;
  }

  // Shows a finished tournament (restored, or opened from a file).

  return { FORMAT: FORMAT, KEPT: KEPT, csvLine: csvLine, exportData: exportData, gameRecord: gameRecord, setExport: setExport,
    renderExports: renderExports, clearExports: clearExports, NotResults: NotResults,
    fromExport: fromExport };
})();
if (typeof module === 'object') module.exports = Files;
