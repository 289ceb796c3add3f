// The league kept in this browser as it is played, so that a reload, a
// crash or a closed tab loses no finished game: IndexedDB holds the league's
// bots and settings under one key and each finished game under its number,
// so keeping a game costs the same at the 10th game as at the 10,000th. What
// it reads back is a results object as the JSON export writes it, which the
// page opens (and checks) like a file. A league that was running when the
// page went away reads back as stopped, to be gone on with.
//
// Where IndexedDB cannot be opened (a private window may refuse it), the
// finished league is kept in localStorage as before, whole, and without its
// moves when they do not fit; the results then say movesOmitted.
//
// Writes are queued one after another, so the games land in order behind the
// league they belong to. Touches no element.
var Store = (function () {
  'use strict';
  var exportData = Files.exportData, gameRecord = Files.gameRecord, KEPT = Files.KEPT;

  var NAME = 'tictactoe-arena', VERSION = 1, LEAGUE = 'league', GAMES = 'games', CURRENT = 'current';
  var opened = null;
  function open() {
    if (!opened) {
      opened = new Promise(function (resolve, reject) {
        if (typeof indexedDB === 'undefined') { reject(new Error('no IndexedDB')); return; }
        var req;
        try { req = indexedDB.open(NAME, VERSION); } catch (e) { reject(e); return; }
        req.onupgradeneeded = function () {
          var db = req.result;
          if (!db.objectStoreNames.contains(LEAGUE)) db.createObjectStore(LEAGUE);
          if (!db.objectStoreNames.contains(GAMES)) db.createObjectStore(GAMES);
        };
        req.onsuccess = function () { resolve(req.result); };
        req.onerror = function () { reject(req.error); };
      });
    }
    return opened;
  }

  var queue = Promise.resolve(true);
  // Runs `fill(stores)` in one read-write transaction after every write before
  // it; resolves true when it was committed, false when it was not.
  function write(fill) {
    queue = queue.then(function () {
      return open().then(function (db) {
        return new Promise(function (resolve) {
          var tx = db.transaction([LEAGUE, GAMES], 'readwrite');
          tx.oncomplete = function () { resolve(true); };
          tx.onabort = tx.onerror = function () { resolve(false); };
          fill({ league: tx.objectStore(LEAGUE), games: tx.objectStore(GAMES) });
        });
      });
    }).catch(function () { return false; });
    return queue;
  }

  // The league's own part of the results: everything but the games and the
  // standings, which are recounted from the games when it is read back.
  function header(t) {
    var d = exportData(t, false);
    d.movesOmitted = !!t.movesOmitted;
    d.bots = t.bots.map(function (b) { return { letter: b.letter, url: b.entered, name: b.name, dropped: b.dropped }; });
    delete d.crossTable;
    delete d.pairs;
    delete d.games;
    return d;
  }

  // A game whose moves found no room is kept without them, and the league
  // says from then on that moves were left out.
  function putGame(t, g) {
    return write(function (s) { s.games.put(gameRecord(t, g, true), g.no); }).then(function (ok) {
      if (ok) return true;
      t.movesOmitted = true;
      return write(function (s) {
        s.games.put(gameRecord(t, g, false), g.no);
        s.league.put(header(t), CURRENT);
      });
    });
  }

  // A league starts here: the one kept before is replaced, and the games it
  // carries over (a resume, a grown league) are written with it.
  function begin(t) {
    write(function (s) {
      s.games.clear();
      s.league.put(header(t), CURRENT);
    });
    t.games.forEach(function (g) { putGame(t, g); });
  }
  function game(t, g) { putGame(t, g); }
  // The league's state changed (ended, stopped) or its games were graded: the
  // whole league written again, once.
  function whole(t) {
    return write(function (s) {
      s.games.clear();
      s.league.put(header(t), CURRENT);
      t.games.forEach(function (g) { s.games.put(gameRecord(t, g, !t.movesOmitted), g.no); });
    }).then(function (ok) {
      if (ok) return true;
      return keepInLocalStorage(t);
    });
  }
  function keepInLocalStorage(t) {
    try {
      localStorage.setItem(KEPT, JSON.stringify(exportData(t, true)));
      return true;
    } catch (e) {
      try { localStorage.setItem(KEPT, JSON.stringify(exportData(t, false))); return true; } catch (e2) { return false; }
    }
  }

  // The kept league as results (the export's form), or null: the one in
  // IndexedDB, else one kept whole in localStorage.
  function load() {
    return open().then(function (db) {
      return new Promise(function (resolve, reject) {
        var tx = db.transaction([LEAGUE, GAMES], 'readonly');
        var head = tx.objectStore(LEAGUE).get(CURRENT), games = tx.objectStore(GAMES).getAll();
        tx.oncomplete = function () {
          var d = head.result;
          if (!d) { resolve(null); return; }
          d.games = games.result.slice().sort(function (a, b) { return a.game - b.game; });
          d.gamesPlayed = d.games.length;
          if (d.state === 'running') { d.state = 'stopped'; d.interrupted = true; }
          resolve(d);
        };
        tx.onabort = tx.onerror = function () { reject(tx.error); };
      });
    }).catch(function () { return null; }).then(function (d) {
      if (d) return d;
      try {
        var text = localStorage.getItem(KEPT);
        return text ? JSON.parse(text) : null;
      } catch (e) { return null; }
    });
  }

  // Resolves once every write asked for so far has landed (for the tests).
  function settled() { return queue; }

  return { begin: begin, game: game, whole: whole, load: load, settled: settled };
})();
if (typeof module === 'object') module.exports = Store;
