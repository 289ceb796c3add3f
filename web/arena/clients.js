// Talking to a bot: one question and its answer over fetch, the page's own
// queue of questions to each origin (so a time-out counts from the send), the
// faults a bot can make (a time-out, an HTTP status, no
// Access-Control-Allow-Origin, a closed connection, an answer that is not a
// name or not a legal move), and the perfect-play grader, which asks the
// service this page came from. No DOM: node can load it, and the board and
// the league's play both ask through it.
var Clients = (function () {
  'use strict';
  var CELLS = Rules.CELLS, cellWords = Rules.cellWords, parseScore = Rules.parseScore;

  // ---- talking to a bot -------------------------------------------------

  // A bot's fault ends its game. `kind` groups faults of one sort (the forfeit
  // list counts them by kind); `reason` is the sentence shown, after "it".
  function Fault(kind, reason, cell) { this.kind = kind; this.reason = reason; this.cell = cell || null; }
  function Stopped() {}

  function shortText(text) {
    var t = String(text).replace(/\s+/g, ' ').trim();
    if (t.length > 60) t = t.slice(0, 57) + '…';
    return t === '' ? 'an empty body' : JSON.stringify(t);
  }

  var REQUEST = { method: 'POST', headers: { 'Content-Type': 'text/plain' }, cache: 'no-store', credentials: 'omit' };

  // Whether anything at `url` answers `body` at all, seen through an opaque
  // request: it succeeds when the server sends an answer, whatever its header
  // fields, and fails when the connection is refused or closed.
  function answersOpaquely(url, body, timeoutMs) {
    var ctrl = new AbortController();
    var timer = setTimeout(function () { ctrl.abort(); }, timeoutMs);
    return fetch(url, Object.assign({}, REQUEST, { mode: 'no-cors', body: body, signal: ctrl.signal }))
      .then(function () { return true; }, function () { return false; })
      .then(function (answered) { clearTimeout(timer); return answered; });
  }

  // The browser keeps at most six connections open to one origin (HTTP/1.1)
  // and holds any further request until one is free, so a request made is not
  // yet a request sent. The page keeps at most that many of its own open to an
  // origin and queues the rest itself: a question's time-out and its answer
  // time start when it is sent, whatever the games at once.
  var PER_ORIGIN = 6;
  var origins = new Map();   // origin -> { open, waiting: [grant] }
  function originOf(url) {
    try { return new URL(url).origin; } catch (e) { return String(url); }
  }
  // Resolves, when the page may open one more connection to the origin of
  // `url`, to the function that gives it back (once); rejects with Stopped
  // when `stopSignal` aborts first, leaving the queue.
  function connection(url, stopSignal) {
    var key = originOf(url);
    var o = origins.get(key);
    if (!o) { o = { open: 0, waiting: [] }; origins.set(key, o); }
    return new Promise(function (resolve, reject) {
      function grant() {
        o.open++;
        var given = false;
        resolve(function giveBack() {
          if (given) return;
          given = true;
          o.open--;
          if (o.waiting.length) o.waiting.shift()();
          else if (!o.open) origins.delete(key);
        });
      }
      if (o.open < PER_ORIGIN && !o.waiting.length) { grant(); return; }
      if (stopSignal && stopSignal.aborted) { reject(new Stopped()); return; }
      function queued() {
        if (stopSignal) stopSignal.removeEventListener('abort', onStop);
        grant();
      }
      function onStop() {
        var i = o.waiting.indexOf(queued);
        if (i >= 0) o.waiting.splice(i, 1);
        reject(new Stopped());
      }
      if (stopSignal) stopSignal.addEventListener('abort', onStop);
      o.waiting.push(queued);
    });
  }

  // One question, one answer. Resolves to the body text of a status-200
  // answer; rejects with a Fault naming what went wrong, or with Stopped.
  // `reached` says the bot has answered before, so a failed connection is
  // one it closed rather than one nothing accepted. The question waits for a
  // connection first (see PER_ORIGIN); `timing.sent`, when given, is set to
  // the performance.now() of its sending, from which the time-out counts.
  function ask(url, question, timeoutMs, stopSignal, reached, timing) {
    return connection(url, stopSignal).then(function (giveBack) {
      return send(url, question, timeoutMs, stopSignal, reached, timing)
        .then(function (text) { giveBack(); return text; }, function (e) { giveBack(); throw e; });
    });
  }
  function send(url, question, timeoutMs, stopSignal, reached, timing) {
    var ctrl = new AbortController();
    var timedOut = false;
    var timer = setTimeout(function () { timedOut = true; ctrl.abort(); }, timeoutMs);
    var body = JSON.stringify(question);
    var t0 = performance.now();
    if (timing) timing.sent = t0;
    function onStop() { ctrl.abort(); }
    if (stopSignal) {
      if (stopSignal.aborted) ctrl.abort();
      else stopSignal.addEventListener('abort', onStop);
    }
    function cleanup() {
      clearTimeout(timer);
      if (stopSignal) stopSignal.removeEventListener('abort', onStop);
    }
    // The browser tells a page only that the request failed; a second, opaque
    // request tells a missing Access-Control-Allow-Origin from no answer.
    function failure() {
      if (timedOut) return Promise.resolve(new Fault('time-out', 'gave no answer within ' + timeoutMs / 1000 + ' s'));
      if (ctrl.signal.aborted) return Promise.resolve(new Stopped());
      var left = Math.max(200, timeoutMs - (performance.now() - t0));
      return answersOpaquely(url, body, left).then(function (answered) {
        if (stopSignal && stopSignal.aborted) return new Stopped();
        if (answered) {
          return new Fault('no-cors', 'answered without the header field Access-Control-Allow-Origin, so the browser kept the answer ' +
            'from the page (a bot must send Access-Control-Allow-Origin: *)');
        }
        return reached
          ? new Fault('closed', 'closed the connection without an answer (or stopped running)')
          : new Fault('unreachable', 'could not be reached: nothing accepted the connection at this address (is the bot running ' +
            'on that port?), or it closed the connection without an answer');
      });
    }
    var status;
    return fetch(url, Object.assign({}, REQUEST, { body: body, signal: ctrl.signal })).then(function (res) {
      // A simple request (text/plain POST): no preflight is needed to reach a bot elsewhere.
      status = res.status;
      return res.text();
    }).then(function (text) {
      cleanup();
      if (status !== 200) throw new Fault('http-status', 'answered with HTTP status ' + status);
      return text;
    }, function () {
      cleanup();
      return failure().then(function (e) { throw e; });
    });
  }

  function readName(text) {
    var msg;
    try { msg = JSON.parse(text); } catch (e) { msg = null; }
    if (!msg || typeof msg !== 'object' || typeof msg.name !== 'string' || msg.name.trim() === '') {
      throw new Fault('not-a-name', 'answered ' + shortText(text) + ' to init, which is not a name');
    }
    return msg.name.trim();
  }

  // Checks a play-turn answer against the board it was asked about.
  function readMove(text, board) {
    var msg;
    try { msg = JSON.parse(text); } catch (e) { msg = null; }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg) || !('play' in msg)) {
      throw new Fault('not-a-move', 'answered ' + shortText(text) + ', which is not a move');
    }
    var play = msg.play;
    if (typeof play !== 'string') {
      throw new Fault('not-a-move', 'answered ' + shortText(text) + ', whose "play" is not a cell name');
    }
    if (!/^[0-2]-[0-2]$/.test(play)) {
      if (/^-?\d+--?\d+$/.test(play)) throw new Fault('off-board', 'played ' + play + ', which is off the board');
      throw new Fault('off-board', 'played ' + JSON.stringify(play) + ', which is not a cell name');
    }
    if (board[play]) throw new Fault('taken', 'played ' + play + ' (' + cellWords(play) + '), which is taken by ' + board[play], play);
    return { cell: play, score: parseScore(msg.Comment !== undefined ? msg.Comment : msg.comment) };
  }

  // An absolute http: or https: URL, or null; nothing is resolved against the page.
  function parseBotUrl(text) {
    var t = text.trim();
    if (!/^https?:\/\//i.test(t)) return null;
    try {
      var u = new URL(t);
      if ((u.protocol !== 'http:' && u.protocol !== 'https:') || !u.hostname) return null;
      return u.href;
    } catch (e) { return null; }
  }
  // ---- tournament: grading the moves against perfect play -----------------

  // The service this page comes from searches the whole game tree: its score
  // for the best move is the value of the position for the side to move
  // (100 - n a win with the n-th mark, 0 a draw, negative a loss).
  var GRADER = typeof location === 'object' && /^https?:$/.test(location.protocol) ? new URL('/', location.href).href : null;
  var values = new Map();
  var graderQueue = [], graderBusy = 0, GRADER_AT_ONCE = 4;
  function positionValue(board, mover) {
    var key = mover + CELLS.map(function (c) { return board[c] || '.'; }).join('');
    if (values.has(key)) return values.get(key);
    var sent = {};
    CELLS.forEach(function (c) { if (board[c]) sent[c] = board[c]; });
    var p = new Promise(function (resolve, reject) { graderQueue.push({ q: sent, you: mover, resolve: resolve, reject: reject }); pumpGrader(); });
    values.set(key, p);
    p.catch(function () { values.delete(key); });
    return p;
  }
  function pumpGrader() {
    while (graderBusy < GRADER_AT_ONCE && graderQueue.length) {
      var job = graderQueue.shift();
      graderBusy++;
      (function (job) {
        ask(GRADER, { action: 'play-turn', game: 'tictactoe', players: 2, board: job.q, you: job.you }, 10000, null, true)
          .then(function (text) {
            var msg = JSON.parse(text), s = parseScore(msg.Comment);
            if (s === null || s === -999) throw new Error('no value');
            job.resolve(s);
          }).catch(function (e) { job.reject(e); })
          .then(function () { graderBusy--; pumpGrader(); });
      })(job);
    }
  }

  return { Fault: Fault, Stopped: Stopped, shortText: shortText, REQUEST: REQUEST, answersOpaquely: answersOpaquely,
    PER_ORIGIN: PER_ORIGIN, connection: connection, ask: ask, readName: readName, readMove: readMove, parseBotUrl: parseBotUrl, GRADER: GRADER,
    GRADER_AT_ONCE: GRADER_AT_ONCE, positionValue: positionValue, pumpGrader: pumpGrader };
})();
if (typeof module === 'object') module.exports = Clients;
