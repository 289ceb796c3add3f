// Playing a league: the form of bots and settings, asking every bot its name,
// holding back a start when one fails, running the schedule with several games
// at once, grading the moves as games end, the live status line, Stop, and
// showing a finished or opened league. Runs against the page's DOM at load.
var Play = (function () {
  'use strict';
  var CELLS = Rules.CELLS, countMarks = Rules.countMarks, isFull = Rules.isFull, plural = Rules.plural,
    winningLine = Rules.winningLine;
  var LETTERS = League.LETTERS, MAX_BOTS = League.MAX_BOTS, MIN_BOTS = League.MIN_BOTS,
    leaveOutDropped = League.leaveOutDropped, countGrade = League.countGrade, finishGame = League.finishGame,
    gradeOf = League.gradeOf, markOf = League.markOf,
    newTournament = League.newTournament, round1 = League.round1, summary = League.summary;
  var Fault = Clients.Fault, GRADER = Clients.GRADER, Stopped = Clients.Stopped, ask = Clients.ask,
    positionValue = Clients.positionValue, readMove = Clients.readMove, readName = Clients.readName;
  var $ = Dom.$, el = Dom.el, fieldError = Dom.fieldError, readNumberField = Dom.readNumberField,
    readTimeoutField = Dom.readTimeoutField, readUrlField = Dom.readUrlField;
  var renderSmallBoard = Board.renderSmallBoard, showLive = Board.showLive, showReplay = Board.showReplay;
  var addGameItem = Tables.addGameItem, fillGamesList = Tables.fillGamesList, renderNow = Tables.renderNow,
    renderProgress = Tables.renderProgress, scheduleRender = Tables.scheduleRender;
  var NotResults = Files.NotResults, clearExports = Files.clearExports, exportData = Files.exportData,
    fromExport = Files.fromExport, renderExports = Files.renderExports;
  var Mismatch = Growth.Mismatch, carryOver = Growth.carryOver, merge = Growth.merge, whyNotGoOn = Growth.whyNotGoOn;
  var now = Dom.now;

  var ANNOUNCE_EVERY_MS = 5000;

  // ---- tournament: the form ---------------------------------------------

  var tForm = $('tournament-form');
  var tSection = $('tournament');
  var matchStatus = $('match-status');
  var botRows = $('bot-rows');
  function urlInputs() { return Array.prototype.slice.call(botRows.querySelectorAll('input[name="bot-url"]')); }

  function addBotRow(value) {
    var li = el('li', { 'class': 'bot-row' });
    var badge = el('span', { 'class': 'badge', 'aria-hidden': 'true' });
    var field = el('div', { 'class': 'field' });
    var label = el('label', { 'class': 'visually-hidden' });
    var input = el('input', {
      type: 'url', name: 'bot-url', autocomplete: 'off', spellcheck: 'false', required: '',
      placeholder: 'http://127.0.0.1:5000/'
    });
    input.value = value || '';
    var err = el('p', { 'class': 'field-error' });
    err.hidden = true;
    var remove = el('button', { type: 'button', 'class': 'small remove-bot' }, '✕');
    field.appendChild(label);
    field.appendChild(input);
    field.appendChild(err);
    li.appendChild(badge);
    li.appendChild(field);
    li.appendChild(remove);
    botRows.appendChild(li);
    input.addEventListener('input', function () { fieldError(input, null); });
    remove.addEventListener('click', function () {
      var rows = botRows.children.length;
      if (rows <= MIN_BOTS) return;
      var next = li.nextElementSibling || li.previousElementSibling;
      li.remove();
      renumberRows();
      var target = next && next.querySelector('.remove-bot');
      if (target && !target.disabled) target.focus(); else $('add-bot').focus();
    });
    renumberRows();
    return input;
  }
  // Rows are lettered in order; the first two keep the ids url-a and url-b.
  function renumberRows() {
    var rows = Array.prototype.slice.call(botRows.children);
    rows.forEach(function (li, i) {
      var letter = LETTERS[i];
      var input = li.querySelector('input');
      var label = li.querySelector('label');
      var err = li.querySelector('.field-error');
      input.id = 'url-' + letter.toLowerCase();
      err.id = input.id + '-error';
      input.setAttribute('aria-describedby', err.id);
      label.setAttribute('for', input.id);
      label.textContent = 'Bot ' + letter + ' URL';
      li.querySelector('.badge').textContent = letter;
      var remove = li.querySelector('.remove-bot');
      remove.setAttribute('aria-label', 'Remove bot ' + letter);
      remove.disabled = rows.length <= MIN_BOTS || !!now.tournament;
    });
    $('add-bot').disabled = rows.length >= MAX_BOTS || !!now.tournament;
    updateGoOn();
  }
  function setBotRows(urls) {
    botRows.textContent = '';
    urls.forEach(function (u) { addBotRow(u); });
  }

  $('add-bot').addEventListener('click', function () {
    if (botRows.children.length >= MAX_BOTS) return;
    addBotRow('').focus();
  });

  // Disabling the focused control would drop focus to the page; it moves to
  // the control that takes over instead.
  function setTournamentInputs(running) {
    var had = document.activeElement;
    Array.prototype.forEach.call(tForm.querySelectorAll('input, select'), function (i) { i.disabled = running; });
    $('start-tournament').disabled = running;
    $('stop-match').disabled = !running;
    renumberRows();
    var lost = !had || had === document.body || had.disabled;
    if (running && (lost || had === $('start-tournament'))) $('stop-match').focus();
    if (!running && (lost || had === $('stop-match'))) $('start-tournament').focus();
  }

  ['games-per-pairing', 'match-timeout', 'games-at-once'].forEach(function (id) {
    $(id).addEventListener('input', function () { fieldError($(id), null); });
  });

  // ---- tournament: announcing -------------------------------------------

  // #match-status is the line seen: it says what happened at the start and
  // the end, and in between the summary drawn with the tables, so the two
  // agree. #match-announce is the live region heard: the same start and end,
  // and in between the summary at most every few seconds.
  var matchAnnounce = $('match-announce');
  var announcer = { timer: null, last: 0, pending: null };
  function setMatchStatus(text, state, tone) {
    clearTimeout(announcer.timer);
    announcer.timer = null;
    announcer.pending = null;
    announcer.last = Date.now();
    matchStatus.textContent = text;
    matchAnnounce.textContent = text;
    matchStatus.setAttribute('data-state', state);
    if (tone) matchStatus.setAttribute('data-tone', tone); else matchStatus.removeAttribute('data-tone');
  }
  function announceSummary(text) {
    announcer.pending = text;
    if (announcer.timer) return;
    var wait = Math.max(0, announcer.last + ANNOUNCE_EVERY_MS - Date.now());
    announcer.timer = setTimeout(function () {
      announcer.timer = null;
      if (announcer.pending === null) return;
      matchAnnounce.textContent = announcer.pending;
      announcer.pending = null;
      announcer.last = Date.now();
    }, wait);
  }

  function gradeGame(t, g) {
    if (!GRADER || g.graded) return Promise.resolve();
    if (!g.moves.length) { g.graded = true; return Promise.resolve(); }
    var boards = [], board = Openings.board(g.opening);
    for (var i = 0; i <= g.moves.length; i++) {
      var mover = markOf(g, i);
      var over = !!winningLine(board) || isFull(board);
      boards.push(over ? null : positionValue(board, mover));
      if (i < g.moves.length) { board = Object.assign({}, board); board[g.moves[i].cell] = g.moves[i].mark; }
    }
    t.grading++;
    return Promise.all(boards.map(function (p) { return p || Promise.resolve(null); })).then(function (v) {
      var after = Openings.board(g.opening);
      g.moves.forEach(function (m, k) {
        after[m.cell] = m.mark;
        var n = countMarks(after);
        var value = winningLine(after) ? 100 - n : isFull(after) ? 0 : -v[k + 1];
        m.best = v[k];
        m.value = value;
        m.grade = gradeOf(v[k], value);
        countGrade(t.bots[m.bot], m.grade);
      });
      g.graded = true;
    }, function () { t.gradingFailed = true; }).then(function () {
      t.grading--;
      gradingChanged(t, g);
    });
  }
  function gradingChanged(t, g) {
    if (now.shown === t) {
      scheduleRender(t);
      if (now.replay.game === g) showReplay(t, g, now.replay.step, now.replay.pinned);
    }
    if (t.grading === 0 && t.state !== 'running') {
      if (now.shown === t) { renderNow(t); renderExports(t); }
      if (t.own) Store.whole(t);
    }
  }

  function showFinished(t, text) {
    now.shown = t;
    now.replay = { game: null, step: 0, pinned: false };
    $('results').hidden = false;
    $('init-failed').hidden = true;
    tSection.setAttribute('data-state', t.state);
    // Grading starts first, so the tables say from the start that it is pending.
    t.games.forEach(function (g) { if (!g.graded && g.moves.length) gradeGame(t, g); });
    fillGamesList(t);
    renderNow(t);
    renderExports(t);
    var last = t.games.slice().sort(function (a, b) { return b.no - a.no; })[0];
    if (last) showReplay(t, last, last.moves.length, false);
    else { renderSmallBoard({}, null, null); $('last-result').textContent = '—'; $('replay-moves').textContent = ''; }
    $('replay-live').hidden = true;
    setMatchStatus(text, t.state, t.state === 'done' ? 'good' : null);
    updateGoOn();
  }
  function finishedText(t, prefix) {
    var when = t.finishedAt ? new Date(t.finishedAt) : null;
    return prefix + (t.state === 'done' ? 'a tournament finished' : 'a tournament stopped') +
      (when && !isNaN(when) ? ' on ' + when.toLocaleString() : '') + ', ' + t.games.length + ' of ' + plural(t.planned, 'game', 'games') + '.' +
      (t.state === 'stopped' && t.games.length < t.planned ? ' Go on with it to play the rest.' : '');
  }

  // ---- tournament: going on with a league -------------------------------

  // A stopped league plays the games it has left, and a finished or stopped
  // one grows by the bots added to the form below its own: only their
  // pairings are played, with the league's games per pairing and time-out.
  function goOnPlan() {
    var t = now.shown;
    if (!t || now.tournament || (t.state !== 'done' && t.state !== 'stopped')) return null;
    var entered = urlInputs().map(function (i) { return i.value.trim(); });
    var added = Math.max(0, entered.length - t.bots.length);
    var left = t.planned - t.games.length;
    if (!added && !left) return null;
    return { t: t, entered: entered, added: added, left: left };
  }
  function updateGoOn() {
    var b = $('continue-league'), plan = goOnPlan();
    b.hidden = !plan;
    if (!plan) return;
    b.textContent = plan.added ? 'Add ' + plural(plan.added, 'bot', 'bots') + ' to this league and play ' + (plan.added === 1 ? 'its' : 'their') + ' pairings' :
      'Go on with this league (' + plural(plan.left, 'game', 'games') + ' left)';
  }
  function goOn() {
    var plan = goOnPlan();
    if (!plan) return;
    var t = plan.t, inputs = urlInputs();
    var why = whyNotGoOn(t, plan.entered);
    if (why) { setMatchStatus('This league cannot go on with the bots in the form: ' + why + '.', 'error', 'bad'); return; }
    var urls = inputs.map(function (input, i) { return i < t.bots.length ? t.bots[i].url : readUrlField(input); });
    if (refusedUrls(inputs, urls)) return;
    var settings = readSettings();
    if (!settings) return;
    settings.perPairing = t.perPairing;
    settings.timeout = t.timeout;
    settings.openings = t.openingSet;
    $('games-per-pairing').value = String(t.perPairing);
    $('openings').value = t.openingSet;
    $('match-timeout').value = String(t.timeout / 1000);
    launch(inputs.map(function (input, i) {
      return i < t.bots.length ? { letter: t.bots[i].letter, entered: t.bots[i].entered, url: t.bots[i].url } :
        { letter: LETTERS[i], entered: plan.entered[i], url: urls[i] };
    }), settings, { games: t.games, sameNumbers: !plan.added, startedAt: t.startedAt, movesOmitted: !!t.movesOmitted });
  }
  $('continue-league').addEventListener('click', goOn);
  botRows.addEventListener('input', updateGoOn);

  // A second results file of the same bots and settings, merged into the
  // league shown: its games numbered on after the shown league's.
  $('merge-results').addEventListener('change', function () {
    var input = $('merge-results'), file = input.files && input.files[0], shown = now.shown;
    if (!file || now.tournament || !shown || shown.state === 'running') return;
    file.text().then(function (text) {
      var data;
      try { data = JSON.parse(text); } catch (e) { throw new NotResults('it is not JSON'); }
      fromExport(data);
      var t;
      try { t = fromExport(merge(exportData(shown, true), data)); } catch (e) {
        if (e instanceof Mismatch) throw new NotResults(e.why);
        throw e;
      }
      t.own = true;
      fieldError(input, null);
      showFinished(t, finishedText(t, 'Merged ' + file.name + ' into the league shown: '));
      Store.whole(t);
    }).catch(function (e) {
      if (!(e instanceof NotResults)) throw e;
      fieldError(input, file.name + ' cannot be merged into the league shown: ' + e.why + '. Nothing was changed.');
    }).then(function () { input.value = ''; });
  });

  // Leaving the page while a league runs loses the games in play (the
  // finished ones are kept): the browser asks first.
  window.addEventListener('beforeunload', function (ev) {
    if (!now.tournament) return;
    ev.preventDefault();
    ev.returnValue = '';
  });

  $('import-results').addEventListener('change', function () {
    var input = $('import-results'), file = input.files && input.files[0];
    if (!file || now.tournament) return;
    file.text().then(function (text) {
      var data, t;
      try { data = JSON.parse(text); } catch (e) { throw new NotResults('it is not JSON'); }
      t = fromExport(data);
      fieldError(input, null);
      showFinished(t, finishedText(t, 'Opened ' + file.name + ': '));
    }).catch(function (e) {
      if (!(e instanceof NotResults)) throw e;
      fieldError(input, file.name + ' is not a results file of this page: ' + e.why + '. Nothing was changed.');
    }).then(function () { input.value = ''; });
  });

  // ---- tournament: playing ----------------------------------------------

  function sleep(ms, signal) {
    return new Promise(function (resolve, reject) {
      if (signal.aborted) { reject(new Stopped()); return; }
      var timer = setTimeout(function () { signal.removeEventListener('abort', onAbort); resolve(); }, ms);
      function onAbort() { clearTimeout(timer); reject(new Stopped()); }
      signal.addEventListener('abort', onAbort);
    });
  }

  // Plays one game, one question at a time. Resolves when the game is over;
  // rejects with Stopped when the tournament is stopped.
  function playGame(t, g) {
    var board = Openings.board(g.opening);
    var players = [g.x, g.o], marks = ['X', 'O'];
    function forfeit(n, e, ms) {
      var bot = t.bots[players[n % 2]];
      g.result = 'forfeit';
      g.forfeit = bot.index;
      g.winner = players[(n + 1) % 2];
      g.reason = e.reason;
      g.kind = e.kind;
      g.illegal = e.kind === 'taken' ? e.cell : null;
      g.faultMs = ms;
    }
    function turn(n) {
      var bot = t.bots[players[n % 2]], mark = marks[n % 2];
      if (bot.dropped) { forfeit(n, new Fault('dropped', 'was dropped from the tournament: at the start it ' + bot.dropped), null); return Promise.resolve(); }
      var sent = {};
      CELLS.forEach(function (c) { if (board[c]) sent[c] = board[c]; });
      // Answer times count from the send, as the time-out does.
      var timing = { sent: performance.now() };
      var answered = false;
      return ask(bot.url, {
        action: 'play-turn',
        'game-id': g.id,
        game: 'tictactoe',
        players: 2,
        board: sent,
        you: mark,
        'player-index': n % 2
      }, t.timeout, t.stop.signal, true, timing).then(function (text) {
        var ms = round1(performance.now() - timing.sent);
        answered = true;
        var move;
        try { move = readMove(text, board); } catch (e) { if (e instanceof Fault) e.ms = ms; throw e; }
        board[move.cell] = mark;
        g.moves.push({ cell: move.cell, mark: mark, bot: bot.index, score: move.score, ms: ms });
        showLive(t, g);
        if (winningLine(board)) { g.result = 'win'; g.winner = bot.index; return; }
        if (isFull(board)) { g.result = 'draw'; return; }
        return (t.pace ? sleep(t.pace, t.stop.signal) : Promise.resolve()).then(function () { return turn(n + 1); });
      }).catch(function (e) {
        if (!(e instanceof Fault)) throw e;
        if (g.result) throw e;
        var ms = null;
        if (e.kind === 'time-out') ms = t.timeout; else if (answered || e.kind === 'http-status') ms = e.ms !== undefined ? e.ms : round1(performance.now() - timing.sent);
        forfeit(n, e, ms);
      });
    }
    return turn(g.opening.length);
  }
  // Runs the schedule with up to t.atOnce games in play at once, each asking
  // one question at a time. Games are taken in schedule order.
  function runGames(t) {
    var next = 0;
    t.startedMs = performance.now();
    function worker() {
      if (t.stop.signal.aborted || next >= t.schedule.length) return Promise.resolve();
      var g = t.schedule[next++];
      t.inFlight.push(g);
      t.inFlight.sort(function (a, b) { return a.no - b.no; });
      renderProgress(t);
      return playGame(t, g).then(function () {
        t.inFlight.splice(t.inFlight.indexOf(g), 1);
        t.games.push(g);
        t.done++;
        finishGame(t, g);
        if (t.own) Store.game(t, g);
        addGameItem(t, g);
        showLive(t, g);
        scheduleRender(t);
        announceSummary(summary(t));
        gradeGame(t, g);
        return worker();
      });
    }
    var workers = [];
    for (var k = 0; k < t.atOnce; k++) workers.push(worker());
    return Promise.all(workers);
  }

  function readSettings() {
    var games = readNumberField($('games-per-pairing'), 1, 1000, true, 'Enter a whole number from 1 to 1000.');
    var timeout = readTimeoutField($('match-timeout'));
    var atOnce = readNumberField($('games-at-once'), 1, 16, true, 'Enter a whole number from 1 to 16.');
    var problems = [];
    if (games === null) problems.push(['games-per-pairing', 'The number of games per pairing must be a whole number from 1 to 1000.']);
    if (timeout === null) problems.push(['match-timeout', 'The seconds per answer must be a number from 0.2 to 120.']);
    if (atOnce === null) problems.push(['games-at-once', 'The games at once must be a whole number from 1 to 16.']);
    if (problems.length) {
      setMatchStatus(problems.map(function (p) { return p[1]; }).join(' '), 'error', 'bad');
      $(problems[0][0]).focus();
      return null;
    }
    return { perPairing: games, timeout: timeout, atOnce: atOnce, pace: Number($('pace').value) || 0, openings: $('openings').value };
  }

  // The URL fields that read as no address (readUrlField marked each): the
  // status says how many, the settings' fields are marked too, and the first
  // bad URL takes the focus. True when there was one.
  function refusedUrls(inputs, urls) {
    var bad = inputs.filter(function (i, k) { return !urls[k]; });
    if (!bad.length) return false;
    readSettings();
    setMatchStatus(plural(bad.length, 'bot URL is', 'bot URLs are') + ' not a full http:// or https:// address: see the marked ' +
      (bad.length === 1 ? 'field.' : 'fields.'), 'error', 'bad');
    bad[0].focus();
    return true;
  }

  function startTournament() {
    var inputs = urlInputs();
    var urls = inputs.map(readUrlField);
    if (refusedUrls(inputs, urls)) return;
    var settings = readSettings();
    if (!settings) return;
    launch(inputs.map(function (input, i) { return { letter: LETTERS[i], entered: input.value.trim(), url: urls[i] }; }), settings);
  }

  var pendingStart = null;   // a tournament held back by bots that failed init

  // Starts a tournament of `entries`: asks every bot its name, then plays,
  // unless a bot fails init; then the choice is the user's. `earlier`, when
  // given, is a league gone on with: its games are carried over and only the
  // rest are played.
  function launch(entries, settings, earlier) {
    var t = newTournament(entries, settings);
    if (earlier) {
      carryOver(t, earlier.games, earlier.sameNumbers);
      t.movesOmitted = earlier.movesOmitted;
      t.earlier = true;
    }
    now.tournament = t;
    now.shown = t;
    t.own = true;
    t.startedAt = earlier && earlier.startedAt || new Date().toISOString();
    pendingStart = null;
    now.replay = { game: null, step: 0, pinned: false };
    tSection.setAttribute('data-state', 'running');
    $('results').hidden = false;
    $('init-failed').hidden = true;
    setTournamentInputs(true);
    $('continue-league').hidden = true;
    fillGamesList(t);
    $('replay-moves').textContent = '';
    clearExports();
    renderSmallBoard({}, null, null);
    $('last-title').textContent = 'Now playing';
    $('last-result').textContent = '—';
    $('replay-live').hidden = true;
    renderNow(t);
    setMatchStatus('Tournament started: ' + plural(t.bots.length, 'bot', 'bots') + ', ' +
      plural(t.pairings.length, 'pairing', 'pairings') + ', ' + plural(t.planned, 'game', 'games') +
      ', ' + t.atOnce + ' at once. Asking the bots for their names…', 'running', null);

    Promise.all(t.bots.map(function (bot) {
      return ask(bot.url, { action: 'init' }, t.timeout, t.stop.signal).then(readName).then(function (name) {
        bot.name = name;
        return null;
      }, function (e) {
        if (e instanceof Fault) return { bot: bot, reason: e.reason };
        throw e;
      });
    })).then(function (faults) {
      faults = faults.filter(Boolean);
      if (faults.length) { holdBack(t, faults); return; }
      play(t);
    }).catch(function (e) { end(t, e); });
  }

  // Bots that failed init: the tournament waits, and offers to start without
  // them or to score their games as forfeits. Nothing is dropped unasked.
  function holdBack(t, faults) {
    now.tournament = null;
    pendingStart = { t: t, faults: faults };
    renderNow(t);
    tSection.setAttribute('data-state', 'error');
    var names = faults.map(function (f) { return f.bot.letter; });
    var good = t.bots.length - faults.length;
    setMatchStatus('The tournament cannot start: ' + faults.map(function (f) {
      return 'bot ' + f.bot.letter + ' at ' + f.bot.entered + ' ' + f.reason;
    }).join('; ') + '.', 'error', 'bad');
    $('init-failed-text').textContent = 'Start without ' + names.join(', ') + ', or let ' + (faults.length === 1 ? 'it' : 'them') +
      ' forfeit every game; or correct the URL and start again.';
    $('start-without').textContent = 'Start without ' + names.join(', ');
    // Leaving bots out of a league gone on with would leave its games without their players.
    $('start-without').hidden = good < MIN_BOTS || !!t.earlier;
    $('forfeit-dropped').textContent = 'Score ' + names.join(', ') + ' as forfeiting every game';
    $('forfeit-dropped').hidden = good < 1;
    $('init-failed').hidden = false;
    setTournamentInputs(false);
    var first = good >= MIN_BOTS ? $('start-without') : good >= 1 ? $('forfeit-dropped') : null;
    if (first) first.focus();
  }
  $('start-without').addEventListener('click', function () {
    var p = pendingStart;
    if (!p || now.tournament) return;
    var out = p.faults.map(function (f) { return f.bot.index; });
    var t = p.t;
    launch(t.bots.filter(function (b) { return out.indexOf(b.index) < 0; }).map(function (b) {
      return { letter: b.letter, entered: b.entered, url: b.url };
    }), { perPairing: t.perPairing, timeout: t.timeout, atOnce: t.atOnce, pace: t.pace, openings: t.openingSet });
  });
  $('forfeit-dropped').addEventListener('click', function () {
    var p = pendingStart;
    if (!p || now.tournament) return;
    var t = p.t;
    p.faults.forEach(function (f) { f.bot.dropped = f.reason; });
    leaveOutDropped(t);
    pendingStart = null;
    now.tournament = t;
    tSection.setAttribute('data-state', 'running');
    $('init-failed').hidden = true;
    setTournamentInputs(true);
    setMatchStatus('Tournament started: ' + p.faults.map(function (f) { return 'bot ' + f.bot.letter; }).join(', ') +
      ' forfeit' + (p.faults.length === 1 ? 's' : '') + ' every game' +
      (p.faults.length > 1 ? '; their games against each other are not played.' : '.'), 'running', null);
    play(t);
  });

  function play(t) {
    t.live = true;
    if (t.own) Store.begin(t);
    renderNow(t);
    runGames(t).then(function () { end(t, null); }, function (e) { end(t, e); });
  }

  function end(t, e) {
    if (t.ended) return;
    var state;
    if (!e) {
      state = 'done';
      setMatchStatus('Tournament over: ' + plural(t.done, 'game', 'games') + ' played.', 'done', 'good');
    } else if (e instanceof Stopped) {
      state = 'stopped';
      setMatchStatus('Tournament stopped after ' + t.done + ' of ' + plural(t.planned, 'game', 'games') + '.', 'stopped', null);
    } else {
      state = 'error';
      setMatchStatus('The tournament broke off: ' + (e && e.message || e), 'error', 'bad');
    }
    t.ended = true;
    t.stop.abort();
    t.inFlight = [];
    t.state = state;
    t.finishedAt = new Date().toISOString();
    if (now.tournament === t) now.tournament = null;
    setTournamentInputs(false);
    updateGoOn();
    tSection.setAttribute('data-state', state);
    if (now.shown !== t) return;
    renderNow(t);
    $('replay-live').hidden = true;
    if (t.games.length) {
      renderExports(t);
      if (state !== 'error') Store.whole(t);
      var last = t.games[t.games.length - 1];
      if (!now.replay.pinned) showReplay(t, last, last.moves.length, false);
    }
  }

  tForm.addEventListener('submit', function (ev) { ev.preventDefault(); if (!now.tournament) startTournament(); });
  $('stop-match').addEventListener('click', function () { if (now.tournament && now.tournament.stop) now.tournament.stop.abort(); });

  return { addBotRow: addBotRow, finishedText: finishedText, setBotRows: setBotRows, showFinished: showFinished, updateGoOn: updateGoOn };
})();
if (typeof module === 'object') module.exports = Play;
