// Openings for the league: the positions a game may start from, and which
// opening and which colours each game of a pairing gets.
//
// An opening is the list of marks already on the board when the bots take
// over, X first: after a one-move opening O is to move, after a two-move one X.
// Only balanced openings are offered: those from which perfect play on both
// sides still draws, found by an exact search of the game here (so the set
// does not rest on any bot's answers). Openings that are mirror images or
// turns of one another give the same games turned about, so each set keeps
// one of every such family.
//
// The schedule: game k of a pairing (k from 0) plays opening floor(k / 2),
// cycling through the set, the first bot of the pairing holding X in even
// games and the second in odd ones, so that each opening is played with both
// colours. When a pairing has an odd number of games its last game has no
// partner, and who holds X in it is shared out so that every bot holds X in
// half its pairings (to within one), rather than always the bot entered
// first; and so that a bot added to a league changes nothing of the pairings
// already there.
//
// Pure: no DOM, no network, no other module; node loads it for the unit tests.
var Openings = (function () {
  'use strict';

  var CELLS = ['0-0', '0-1', '0-2', '1-0', '1-1', '1-2', '2-0', '2-1', '2-2'];
  var LINES = [[0, 1, 2], [3, 4, 5], [6, 7, 8], [0, 3, 6], [1, 4, 7], [2, 5, 8], [0, 4, 8], [2, 4, 6]];
  // The eight symmetries of the square, as the cell each cell goes to.
  var SYMMETRIES = (function () {
    var maps = [], turn = [6, 3, 0, 7, 4, 1, 8, 5, 2], mirror = [2, 1, 0, 5, 4, 3, 8, 7, 6];
    var m = [0, 1, 2, 3, 4, 5, 6, 7, 8];
    for (var r = 0; r < 4; r++) {
      maps.push(m);
      maps.push(m.map(function (c) { return mirror[c]; }));
      m = m.map(function (c) { return turn[c]; });
    }
    return maps;
  })();

  function winner(cells) {
    for (var i = 0; i < LINES.length; i++) {
      var l = LINES[i], m = cells[l[0]];
      if (m && m === cells[l[1]] && m === cells[l[2]]) return m;
    }
    return null;
  }

  // The value of `cells` (an array of 9: 'X', 'O' or '') for the side to
  // move under perfect play: 1 a win, 0 a draw, -1 a loss.
  var memo = {};
  function value(cells, toMove) {
    var key = toMove + cells.map(function (c) { return c || '.'; }).join('');
    if (key in memo) return memo[key];
    var other = toMove === 'X' ? 'O' : 'X', best = null;
    if (winner(cells)) best = -1;   // the side that just moved has won
    else {
      for (var i = 0; i < 9; i++) {
        if (cells[i]) continue;
        cells[i] = toMove;
        var v = -value(cells, other);
        cells[i] = '';
        if (best === null || v > best) best = v;
      }
      if (best === null) best = 0;
    }
    memo[key] = best;
    return best;
  }

  function boardOf(moves) {
    var cells = ['', '', '', '', '', '', '', '', ''];
    moves.forEach(function (cell, i) { cells[CELLS.indexOf(cell)] = i % 2 ? 'O' : 'X'; });
    return cells;
  }
  // The board of an opening as the page holds boards: cell -> mark.
  function board(moves) {
    var b = {};
    moves.forEach(function (cell, i) { b[cell] = i % 2 ? 'O' : 'X'; });
    return b;
  }
  function canonical(cells) {
    var keys = SYMMETRIES.map(function (s) {
      var out = [];
      for (var i = 0; i < 9; i++) out[s[i]] = cells[i] || '.';
      return out.join('');
    });
    keys.sort();
    return keys[0];
  }

  // Every balanced opening of `plies` moves, one of each family of symmetric
  // ones, in the order the cells are numbered.
  function balanced(plies) {
    var out = [], seen = {};
    (function walk(moves) {
      if (moves.length === plies) {
        var cells = boardOf(moves), key = canonical(cells);
        if (seen[key]) return;
        seen[key] = true;
        if (value(cells, plies % 2 ? 'O' : 'X') === 0) out.push(moves.slice());
        return;
      }
      CELLS.forEach(function (c) {
        if (moves.indexOf(c) >= 0) return;
        moves.push(c);
        walk(moves);
        moves.pop();
      });
    })([]);
    return out;
  }

  // The sets the page offers, by id.
  var SETS = [
    { id: 'none', openings: [[]] },
    { id: 'one', openings: balanced(1) },
    { id: 'two', openings: balanced(2) }
  ];
  function set(id) {
    for (var i = 0; i < SETS.length; i++) if (SETS[i].id === id) return SETS[i];
    return null;
  }

  // Whether bot `a` holds X in the unpartnered last game of its pairing with
  // bot `b` (a < b): when a + b is odd. Among the first n bots, bot i holds X
  // against the later bots an odd distance away and the earlier ones an even
  // distance away; for every n from 2 to 8 that is floor((n - 1) / 2) or
  // ceil((n - 1) / 2) pairings each, whatever n, so it never depends on the
  // bots entered after.
  function oddGameX(a, b) { return (a + b) % 2 === 1; }

  // Game k (from 0) of the pairing of bots a < b, of `perPairing` games, with
  // `count` openings: the opening's index and whether a holds X.
  function game(a, b, k, perPairing, count) {
    var last = perPairing % 2 === 1 && k === perPairing - 1;
    return { opening: Math.floor(k / 2) % count, aIsX: last ? oddGameX(a, b) : k % 2 === 0 };
  }

  return { CELLS: CELLS, SETS: SETS, set: set, value: value, board: board, canonical: canonical, boardOf: boardOf,
    balanced: balanced, oddGameX: oddGameX, game: game };
})();
if (typeof module === 'object') module.exports = Openings;
