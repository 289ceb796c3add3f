// Start-up, last of all: the human's game against the service itself, and the
// last league kept in this browser shown again (or two rows for new bots).
var Start = (function () {
  'use strict';
  var $ = Dom.$;
  var newGame = Board.newGame, renderPlayBoard = Board.renderPlayBoard, renderPlaySummary = Board.renderPlaySummary;
  var KEPT = Files.KEPT, fromExport = Files.fromExport;
  var addBotRow = Play.addBotRow, finishedText = Play.finishedText, setBotRows = Play.setBotRows,
    showFinished = Play.showFinished;

  // ---- start-up ---------------------------------------------------------

  var here = new URL('/', location.href).href;
  $('play-url').value = here;
  function restore() {
    var text = null;
    try { text = localStorage.getItem(KEPT); } catch (e) { return false; }
    if (!text) return false;
    var t;
    try { t = fromExport(JSON.parse(text)); } catch (e) { return false; }
    t.own = true;
    setBotRows(t.bots.map(function (b) { return b.entered; }));
    $('games-per-pairing').value = String(t.perPairing);
    $('match-timeout').value = String(t.timeout / 1000);
    $('games-at-once').value = String(t.atOnce);
    showFinished(t, finishedText(t, 'Results of the last tournament here: '));
    return true;
  }
  if (!restore()) { addBotRow(here); addBotRow(here); }
  renderPlaySummary();
  renderPlayBoard();
  newGame();

  return {};
})();
if (typeof module === 'object') module.exports = Start;
