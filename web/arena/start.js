// Start-up, last of all: the human's game against the service itself, and the
// league kept in this browser shown again (or two rows for new bots). The
// kept league is read before the human's game starts, so the page is settled
// once that game is.
var Start = (function () {
  'use strict';
  var $ = Dom.$;
  var newGame = Board.newGame, renderPlayBoard = Board.renderPlayBoard, renderPlaySummary = Board.renderPlaySummary;
  var fromExport = Files.fromExport;
  var addBotRow = Play.addBotRow, finishedText = Play.finishedText, setBotRows = Play.setBotRows,
    showFinished = Play.showFinished;

  // ---- start-up ---------------------------------------------------------

  var here = new URL('/', location.href).href;
  $('play-url').value = here;
  function restore(data) {
    if (!data) return false;
    var t;
    try { t = fromExport(data, true); } catch (e) { return false; }
    t.own = true;
    setBotRows(t.bots.map(function (b) { return b.entered; }));
    $('games-per-pairing').value = String(t.perPairing);
    $('match-timeout').value = String(t.timeout / 1000);
    $('games-at-once').value = String(t.atOnce);
    showFinished(t, finishedText(t, data.interrupted ?
      'The league here was cut off when the page was left, ' + t.games.length + ' of ' + t.planned + ' games played and kept. ' :
      'Results of the last tournament here: '));
    return true;
  }
  Store.load().then(function (data) {
    if (!restore(data)) { addBotRow(here); addBotRow(here); }
    renderPlaySummary();
    renderPlayBoard();
    newGame();
  });

  return {};
})();
if (typeof module === 'object') module.exports = Start;
