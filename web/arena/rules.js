// The game's rules and the bots' scores: the board's cells and lines, a win,
// a full board, cells in words, and what a bot's "score N" comment means.
// Pure (no DOM, no network), so node loads it for the unit tests; every other
// module may use it.
var Rules = (function () {
  'use strict';

  var CELLS = ['0-0', '0-1', '0-2', '1-0', '1-1', '1-2', '2-0', '2-1', '2-2'];
  var LINES = [
    ['0-0', '0-1', '0-2'], ['1-0', '1-1', '1-2'], ['2-0', '2-1', '2-2'],
    ['0-0', '1-0', '2-0'], ['0-1', '1-1', '2-1'], ['0-2', '1-2', '2-2'],
    ['0-0', '1-1', '2-2'], ['0-2', '1-1', '2-0']
  ];
  var ROWS = ['top', 'middle', 'bottom'];
  var COLS = ['left', 'centre', 'right'];
  function plural(n, one, many) { return n + ' ' + (n === 1 ? one : many); }
  // ---- game rules -------------------------------------------------------

  function winningLine(board) {
    for (var i = 0; i < LINES.length; i++) {
      var l = LINES[i], m = board[l[0]];
      if (m && m === board[l[1]] && m === board[l[2]]) return { mark: m, cells: l };
    }
    return null;
  }
  function isFull(board) {
    return CELLS.every(function (c) { return !!board[c]; });
  }
  function countMarks(board) {
    return CELLS.filter(function (c) { return !!board[c]; }).length;
  }
  function cellWords(cell) {
    var r = +cell[0], c = +cell[2];
    if (r === 1 && c === 1) return 'centre';
    if (r === 1) return 'middle ' + COLS[c];
    if (c === 1) return ROWS[r] + ' centre';
    return ROWS[r] + ' ' + COLS[c];
  }
  function ordinal(n) {
    var s = n % 100 >= 11 && n % 100 <= 13 ? 'th' : ({ 1: 'st', 2: 'nd', 3: 'rd' })[n % 10] || 'th';
    return n + s;
  }

  // ---- scores -----------------------------------------------------------

  function parseScore(comment) {
    if (typeof comment !== 'string') return null;
    var m = /^\s*score\s+(-?\d+)\s*$/i.exec(comment);
    return m ? Number(m[1]) : null;
  }
  function explainScore(score) {
    if (score === null) return 'no score given';
    if (score > 0) {
      var w = 100 - score;
      return w >= 1 && w <= 9 ? 'a forced win: it will win on the ' + ordinal(w) + ' mark' : 'a forced win';
    }
    if (score === 0) return 'a draw with best play';
    var l = 100 + score;
    return l >= 1 && l <= 9 ? 'it expects to lose on the ' + ordinal(l) + ' mark' : 'it expects to lose';
  }
  function scoreText(score) {
    return score === null ? 'no score given' : 'score ' + score + ': ' + explainScore(score);
  }

  function newId(prefix) {
    return prefix + '-' + Date.now().toString(36) + '-' + Math.random().toString(36).slice(2, 8);
  }

  return { CELLS: CELLS, LINES: LINES, ROWS: ROWS, COLS: COLS, plural: plural, winningLine: winningLine,
    isFull: isFull, countMarks: countMarks, cellWords: cellWords, ordinal: ordinal, parseScore: parseScore,
    explainScore: explainScore, scoreText: scoreText, newId: newId };
})();
if (typeof module === 'object') module.exports = Rules;
