// The boards: the human's game against a bot (its cells, keyboard and
// status line), and the league's small board that shows the game in play or
// steps through a finished one. Runs against the page's DOM at load.
var Board = (function () {
  'use strict';
  var CELLS = Rules.CELLS, cellWords = Rules.cellWords, countMarks = Rules.countMarks, isFull = Rules.isFull,
    newId = Rules.newId, scoreText = Rules.scoreText, winningLine = Rules.winningLine;
  var GRADE_WORDS = League.GRADE_WORDS, resultText = League.resultText;
  var Fault = Clients.Fault, Stopped = Clients.Stopped, ask = Clients.ask, readMove = Clients.readMove,
    readName = Clients.readName;
  var $ = Dom.$, el = Dom.el, fieldError = Dom.fieldError, readTimeoutField = Dom.readTimeoutField,
    readUrlField = Dom.readUrlField;
  var now = Dom.now;

  // ---- rendering a board ------------------------------------------------

  function paintCell(cellEl, mark) {
    cellEl.textContent = mark || '';
    if (mark) cellEl.setAttribute('data-mark', mark); else cellEl.removeAttribute('data-mark');
  }

  // ---- human against bot ------------------------------------------------

  var playForm = $('play-form');
  var statusEl = $('status');
  var boardEl = $('board');
  var cellEls = {};
  Array.prototype.forEach.call(boardEl.querySelectorAll('[data-cell]'), function (c) {
    cellEls[c.getAttribute('data-cell')] = c;
  });

  var game = null;      // the game in progress
  var gameSeq = 0;      // makes answers to an abandoned game harmless
  var focusCell = '1-1';

  function setStatus(text, state, tone, result) {
    statusEl.textContent = text;
    statusEl.setAttribute('data-state', state);
    if (tone) statusEl.setAttribute('data-tone', tone); else statusEl.removeAttribute('data-tone');
    if (result) statusEl.setAttribute('data-result', result); else statusEl.removeAttribute('data-result');
  }

  function renderPlaySummary() {
    var mark = playForm.elements.mark.value === 'O' ? 'O' : 'X';
    var first = playForm.elements.first.value === 'bot' ? 'the bot moves first' : 'you move first';
    $('play-summary').textContent = '· you play ' + mark + ', ' + first + ' · ' + $('play-url').value.trim();
  }

  function renderPlayBoard() {
    var win = game ? winningLine(game.board) : null;
    var yourTurn = !!game && game.state === 'human';
    CELLS.forEach(function (c) {
      var cellEl = cellEls[c];
      var mark = game ? game.board[c] : undefined;
      paintCell(cellEl, mark);
      var where = cellWords(c) + ' (' + c + ')';
      cellEl.setAttribute('aria-label', where + ': ' + (mark ? mark : 'empty'));
      cellEl.setAttribute('aria-disabled', yourTurn && !mark ? 'false' : 'true');
      cellEl.classList.toggle('win', !!win && win.cells.indexOf(c) >= 0);
      cellEl.classList.toggle('last', !!game && game.last === c);
      cellEl.tabIndex = c === focusCell ? 0 : -1;
    });
    boardEl.setAttribute('aria-busy', game && game.state === 'bot' ? 'true' : 'false');
  }

  function addMoveLine(text) {
    // At most ten lines: the list is never scrolled, nor the page for it.
    $('moves').appendChild(el('li', null, text));
  }

  function finishIfOver() {
    var win = winningLine(game.board);
    if (win) {
      game.state = 'over';
      if (win.mark === game.human) setStatus('You win! Press New game to play again.', 'over', 'good', 'human-win');
      else setStatus(game.botName + ' wins. Press New game to play again.', 'over', null, 'bot-win');
      return true;
    }
    if (isFull(game.board)) {
      game.state = 'over';
      setStatus('Draw. Press New game to play again.', 'over', null, 'draw');
      return true;
    }
    return false;
  }

  function botForfeits(reason) {
    game.state = 'over';
    addMoveLine(game.botName + ' forfeits: it ' + reason + '.');
    setStatus(game.botName + ' forfeits: it ' + reason + '. You win by forfeit. Press New game to play again.',
      'over', 'bad', 'bot-forfeit');
    renderPlayBoard();
  }

  function botTurn() {
    var g = game, seq = gameSeq;
    g.state = 'bot';
    setStatus(g.botName + ' is thinking…', 'bot', null, null);
    renderPlayBoard();
    var board = {};
    CELLS.forEach(function (c) { if (g.board[c]) board[c] = g.board[c]; });
    var question = {
      action: 'play-turn',
      'game-id': g.id,
      game: 'tictactoe',
      players: 2,
      board: board,
      you: g.bot,
      'player-index': g.botIndex
    };
    ask(g.url, question, g.timeout, g.stop.signal, true).then(function (text) {
      if (seq !== gameSeq) return;
      var move;
      try { move = readMove(text, g.board); } catch (e) {
        if (e instanceof Fault) { botForfeits(e.reason); return; }
        throw e;
      }
      g.board[move.cell] = g.bot;
      g.last = move.cell;
      var n = countMarks(g.board);
      $('bot-move').textContent = move.cell + ' (' + cellWords(move.cell) + '), mark ' + n;
      $('bot-score').textContent = scoreText(move.score);
      addMoveLine(g.botName + ' (' + g.bot + '): ' + move.cell + ', ' + cellWords(move.cell) + ' — ' + scoreText(move.score));
      if (!finishIfOver()) {
        g.state = 'human';
        setStatus(g.botName + ' played ' + move.cell + ' (' + cellWords(move.cell) + '). Your turn: you play ' + g.human + '.',
          'human', null, null);
      }
      renderPlayBoard();
    }, function (e) {
      if (seq !== gameSeq || e instanceof Stopped) return;
      if (e instanceof Fault) { botForfeits(e.reason); return; }
      throw e;
    });
  }

  function humanPlays(cell) {
    if (!game || game.state !== 'human' || game.board[cell]) return;
    game.board[cell] = game.human;
    game.last = cell;
    addMoveLine('You (' + game.human + '): ' + cell + ', ' + cellWords(cell));
    if (finishIfOver()) { renderPlayBoard(); return; }
    botTurn();
  }

  function newGame() {
    if (game) game.stop.abort();
    gameSeq++;
    var seq = gameSeq;
    var urlInput = $('play-url');
    var url = readUrlField(urlInput);
    var timeout = readTimeoutField($('play-timeout'));
    var human = playForm.elements.mark.value === 'O' ? 'O' : 'X';
    var botFirst = playForm.elements.first.value === 'bot';
    game = {
      id: newId('arena'),
      url: url,
      human: human,
      bot: human === 'X' ? 'O' : 'X',
      botIndex: botFirst ? 0 : 1,
      botName: 'The bot',
      board: {},
      last: null,
      state: 'starting',
      timeout: timeout,
      stop: new AbortController()
    };
    $('moves').textContent = '';
    $('bot-name').textContent = '—';
    $('bot-mark').textContent = game.bot;
    $('bot-move').textContent = '—';
    $('bot-score').textContent = '—';
    renderPlaySummary();
    renderPlayBoard();
    if (!url || timeout === null) {
      game.state = 'over';
      setStatus(!url ? 'The bot URL is not a full http:// or https:// address: see Settings.'
        : 'The time-out must be from 0.2 to 120 seconds: see Settings.', 'over', 'bad', 'error');
      renderPlayBoard();
      $('play-settings').open = true;
      (url ? $('play-timeout') : urlInput).focus();
      return;
    }
    setStatus('Asking the bot for its name…', 'starting', null, null);
    var g = game;
    ask(url, { action: 'init' }, g.timeout, g.stop.signal).then(readName).then(function (name) {
      if (seq !== gameSeq) return;
      g.botName = name;
      $('bot-name').textContent = name;
      if (botFirst) botTurn();
      else {
        g.state = 'human';
        setStatus('New game against ' + name + '. You play ' + g.human + ' and move first.', 'human', null, null);
        renderPlayBoard();
      }
    }).catch(function (e) {
      if (seq !== gameSeq || e instanceof Stopped) return;
      if (!(e instanceof Fault)) throw e;
      g.state = 'over';
      setStatus('The bot at ' + url + ' cannot play: it ' + e.reason + '.', 'over', 'bad', 'error');
      renderPlayBoard();
    });
  }

  boardEl.addEventListener('click', function (ev) {
    var c = ev.target.closest('[data-cell]');
    if (!c) return;
    focusCell = c.getAttribute('data-cell');
    humanPlays(focusCell);
    renderPlayBoard();
  });
  boardEl.addEventListener('keydown', function (ev) {
    var c = ev.target.closest('[data-cell]');
    if (!c) return;
    var name = c.getAttribute('data-cell'), r = +name[0], k = +name[2];
    switch (ev.key) {
      case 'ArrowUp': r = (r + 2) % 3; break;
      case 'ArrowDown': r = (r + 1) % 3; break;
      case 'ArrowLeft': k = (k + 2) % 3; break;
      case 'ArrowRight': k = (k + 1) % 3; break;
      case 'Home': k = 0; if (ev.ctrlKey) r = 0; break;
      case 'End': k = 2; if (ev.ctrlKey) r = 2; break;
      default: return;
    }
    ev.preventDefault();
    focusCell = r + '-' + k;
    renderPlayBoard();
    cellEls[focusCell].focus({ preventScroll: true });
  });
  boardEl.addEventListener('focusin', function (ev) {
    var c = ev.target.closest('[data-cell]');
    if (c) focusCell = c.getAttribute('data-cell');
  });
  playForm.addEventListener('submit', function (ev) { ev.preventDefault(); newGame(); });
  playForm.addEventListener('change', renderPlaySummary);
  $('play-url').addEventListener('input', function () { fieldError($('play-url'), null); renderPlaySummary(); });
  $('play-timeout').addEventListener('input', function () { fieldError($('play-timeout'), null); });

  var matchCells = {};
  Array.prototype.forEach.call($('match-board').querySelectorAll('[data-match-cell]'), function (c) {
    matchCells[c.getAttribute('data-match-cell')] = c;
  });

  // ---- tournament: the small board (live game or replay) -----------------

  function boardAfter(g, step) {
    var board = Openings.board(g.opening);
    for (var i = 0; i < step; i++) board[g.moves[i].cell] = g.moves[i].mark;
    return board;
  }
  function renderSmallBoard(board, last, illegal) {
    var win = winningLine(board);
    CELLS.forEach(function (c) {
      var cell = matchCells[c];
      paintCell(cell, board[c]);
      cell.classList.toggle('win', !!win && win.cells.indexOf(c) >= 0);
      cell.classList.toggle('last', c === last);
      var bad = !!illegal && illegal.cell === c;
      cell.classList.toggle('illegal', bad);
      if (bad) {
        cell.setAttribute('data-illegal', illegal.mark);
        cell.appendChild(el('span', { 'class': 'tried' }, illegal.mark));
      } else {
        cell.removeAttribute('data-illegal');
      }
    });
  }
  function openingText(g) {
    return g.opening.map(function (c, i) { return (i % 2 ? 'O' : 'X') + ' ' + c; }).join(', ');
  }
  function moveLine(t, g, m, i) {
    var b = t.bots[m.bot];
    var parts = [(i + 1) + '. ' + b.letter + ' (' + m.mark + ') ' + m.cell];
    parts.push(m.ms === null || m.ms === undefined ? 'time not known' : m.ms + ' ms');
    parts.push(m.score === null ? 'no score given' : 'score ' + m.score);
    if (m.grade) parts.push(GRADE_WORDS[m.grade] + (m.grade === 'best' || m.grade === 'kept' ? '' : ' (best: score ' + m.best + ')'));
    return parts.join(' · ');
  }
  function renderReplayMoves(t, g, step) {
    var list = $('replay-moves');
    list.textContent = '';
    g.moves.forEach(function (m, i) {
      var li = el('li', { 'data-grade': m.grade || 'ungraded', 'data-move': String(i + 1) }, moveLine(t, g, m, i));
      if (i === step - 1) li.setAttribute('aria-current', 'step');
      list.appendChild(li);
    });
    if (g.result === 'forfeit') {
      var f = t.bots[g.forfeit];
      list.appendChild(el('li', { 'data-grade': 'forfeit' }, f.letter + ' forfeited: it ' + g.reason +
        (g.faultMs !== null ? ' (' + g.faultMs + ' ms)' : '')));
    }
  }
  var currentItem = null;   // the games list's item of the game replayed, marked aria-current
  function showReplay(t, g, step, pinned) {
    var had = document.activeElement;
    now.replay.game = g;
    now.replay.step = Math.max(0, Math.min(step, g.moves.length));
    now.replay.pinned = pinned;
    var board = boardAfter(g, now.replay.step);
    var lastMove = now.replay.step ? g.moves[now.replay.step - 1] : null;
    var atEnd = !!g.result && now.replay.step === g.moves.length;
    var illegal = atEnd && g.illegal ? { cell: g.illegal, mark: g.forfeit === g.x ? 'X' : 'O' } : null;
    renderSmallBoard(board, lastMove && lastMove.cell, illegal);
    var x = t.bots[g.x], o = t.bots[g.o];
    var head = 'Game ' + g.no + ': ' + x.letter + ' (X) against ' + o.letter + ' (O). ';
    var where = t.movesOmitted && !g.moves.length && g.result ? 'Its moves were not kept (the browser\'s storage had no room for them), so it cannot be stepped through.' :
      now.replay.step === 0 ? (g.opening.length ? 'Start, from the opening ' + openingText(g) + '.' : 'Start, empty board.') :
      'Move ' + now.replay.step + ' of ' + g.moves.length + ': ' + t.bots[lastMove.bot].letter + ' played ' + lastMove.mark +
      ' at ' + lastMove.cell + ' (' + cellWords(lastMove.cell) + ')' +
      (lastMove.grade && lastMove.grade !== 'best' && lastMove.grade !== 'kept' ? ', ' + GRADE_WORDS[lastMove.grade] : '') + '.';
    var end = atEnd ? ' Result: ' + resultText(t, g) + '.' : '';
    $('last-result').textContent = head + where + end;
    $('last-title').textContent = pinned ? 'Replay of game ' + g.no : (g.result ? 'Last game' : 'Now playing');
    var live = !pinned && !g.result;
    // A live game is stepped by the game itself, not by the buttons.
    $('replay-first').disabled = $('replay-back').disabled = live || now.replay.step === 0;
    $('replay-next').disabled = $('replay-last').disabled = live || now.replay.step >= g.moves.length;
    $('replay-live').hidden = !(pinned && now.tournament === t);
    renderReplayMoves(t, g, now.replay.step);
    var li = pinned ? now.gameItems.get(g.no) || null : null;
    if (currentItem && currentItem !== li) currentItem.removeAttribute('aria-current');
    if (li) li.setAttribute('aria-current', 'true');
    currentItem = li;
    // A button that disabled itself hands focus to its counterpart.
    if (had && had.disabled && had.closest && had.closest('#replay-bar')) {
      var other = { 'replay-first': 'replay-next', 'replay-back': 'replay-next', 'replay-next': 'replay-back', 'replay-last': 'replay-back' }[had.id];
      if (other && !$(other).disabled) $(other).focus();
    }
  }
  function showLive(t, g) {
    if (now.replay.pinned && now.shown === t) return;
    if (t.inFlight.length && g !== t.inFlight[0] && !g.result) return;
    showReplay(t, g, g.moves.length, false);
  }
  function stepReplay(delta) {
    if (!now.replay.game || !now.shown) return;
    if (!now.replay.game.result) return;
    showReplay(now.shown, now.replay.game, now.replay.step + delta, true);
  }
  $('replay-first').addEventListener('click', function () { if (now.replay.game) showReplay(now.shown, now.replay.game, 0, true); });
  $('replay-back').addEventListener('click', function () { stepReplay(-1); });
  $('replay-next').addEventListener('click', function () { stepReplay(1); });
  $('replay-last').addEventListener('click', function () { if (now.replay.game) showReplay(now.shown, now.replay.game, now.replay.game.moves.length, true); });
  $('replay-bar').addEventListener('keydown', function (ev) {
    if (!now.replay.game || !now.replay.game.result) return;
    var to = { ArrowLeft: now.replay.step - 1, ArrowRight: now.replay.step + 1, Home: 0, End: now.replay.game.moves.length }[ev.key];
    if (to === undefined) return;
    ev.preventDefault();
    showReplay(now.shown, now.replay.game, to, true);
  });
  $('replay-live').addEventListener('click', function () {
    now.replay.pinned = false;
    $('replay-live').hidden = true;
    var t = now.tournament;
    if (t && t.inFlight.length) showLive(t, t.inFlight[0]);
    $(now.tournament ? 'stop-match' : 'start-tournament').focus();
  });

  return { showReplay: showReplay, stepReplay: stepReplay, renderSmallBoard: renderSmallBoard, showLive: showLive,
    newGame: newGame, renderPlayBoard: renderPlayBoard, renderPlaySummary: renderPlaySummary };
})();
if (typeof module === 'object') module.exports = Board;
