// A league that goes on: a stopped or interrupted league resumed with the
// games it already played, a finished one grown by more bots (playing only
// the pairings it lacks), and two results files of the same bots and settings
// merged into one. Pure (no DOM, no network), so node tests it; the playing
// and the files call it, and the standings are always recounted from the
// games by League.finishGame, never carried over as totals.
var Growth = (function () {
  'use strict';
  var finishGame = League.finishGame;

  function Mismatch(why) { this.why = why; }

  function findIndex(list, pred) {
    for (var i = 0; i < list.length; i++) if (pred(list[i])) return i;
    return -1;
  }

  // Moves the finished games `played` of an earlier league into the fresh
  // league `t` (from League.newTournament), whose first bots are the earlier
  // league's, in the same order; what is left in t.schedule is what the
  // earlier league did not play. With `sameNumbers` (the same bots and
  // settings: a resume) every played game takes the scheduled game of its own
  // number out, so the rest keep theirs. Otherwise (bots added) each takes out
  // the first scheduled game of its pairing with the same colours (and
  // opening, where games have one), and the games left are numbered on from
  // the highest number played.
  function carryOver(t, played, sameNumbers) {
    var left = t.schedule.slice(), last = 0;
    played.slice().sort(function (a, b) { return a.no - b.no; }).forEach(function (p) {
      var at = sameNumbers ? findIndex(left, function (g) { return g.no === p.no; }) : -1;
      if (at < 0) {
        at = findIndex(left, function (g) {
          return g.x === p.x && g.o === p.o && (p.opening === undefined || g.opening.join() === p.opening.join());
        });
      }
      if (at >= 0) left.splice(at, 1);
      var lo = Math.min(p.x, p.o), hi = Math.max(p.x, p.o);
      var g = Object.assign({}, p, {
        id: t.id + '-' + p.no,
        pairing: findIndex(t.pairings, function (q) { return q.a === lo && q.b === hi; }),
        moves: p.moves.map(function (m) { return Object.assign({}, m); })
      });
      t.games.push(g);
      t.done++;
      finishGame(t, g);
      last = Math.max(last, p.no);
    });
    if (!sameNumbers) {
      left.forEach(function (g, i) { g.no = last + i + 1; g.id = t.id + '-' + g.no; });
    }
    t.schedule = left;
    t.planned = t.games.length + left.length;
    t.ratings = null;
    return t;
  }

  // Whether the league `t` can go on with the bots `urls` (as entered, in
  // order): its own bots first, in their order, then any new ones. Returns
  // null when it can, else why not.
  function whyNotGoOn(t, urls) {
    if (urls.length < t.bots.length) return 'it has ' + t.bots.length + ' bots and the form lists ' + urls.length;
    for (var i = 0; i < t.bots.length; i++) {
      if (urls[i] !== t.bots[i].entered) return 'bot ' + t.bots[i].letter + ' of the league is ' + t.bots[i].entered + ', and the form has ' + urls[i] + ' there';
    }
    for (var j = t.bots.length; j < urls.length; j++) {
      if (urls.indexOf(urls[j]) < j) return urls[j] + ' is in the league already';
    }
    return null;
  }

  // Two results (the JSON export's objects) of the same bots and settings as
  // one: the second's games numbered on after the first's, the games per
  // pairing and the planned games added up. The standings are left out, for
  // opening the merged results recounts them from the games. Throws Mismatch
  // when the two are not of one league's bots and settings.
  function merge(a, b) {
    function bots(d) {
      var out = {};
      (d.bots || []).forEach(function (x) { out[x.letter] = x.url; });
      return out;
    }
    var ba = bots(a), bb = bots(b);
    if (JSON.stringify(Object.keys(ba).sort().map(function (l) { return l + ba[l]; })) !==
      JSON.stringify(Object.keys(bb).sort().map(function (l) { return l + bb[l]; }))) {
      throw new Mismatch('its bots are not the same bots with the same letters');
    }
    var sa = a.settings || {}, sb = b.settings || {};
    if (sa.timeoutSeconds !== sb.timeoutSeconds) throw new Mismatch('its time-out is ' + sb.timeoutSeconds + ' s, not ' + sa.timeoutSeconds + ' s');
    if (JSON.stringify(sa.openings || null) !== JSON.stringify(sb.openings || null)) throw new Mismatch('it was played from other openings');
    var gamesA = a.games || [], gamesB = b.games || [];
    var last = gamesA.reduce(function (m, g) { return Math.max(m, g.game); }, 0);
    var perPairing = sa.gamesPerPairing + sb.gamesPerPairing;
    if (perPairing > 1000) throw new Mismatch('the two together have more than 1000 games a pairing');
    var settings = Object.assign({}, sa, { gamesPerPairing: perPairing });
    var merged = Object.assign({}, a, {
      state: a.state === 'done' && b.state === 'done' ? 'done' : 'stopped',
      startedAt: [a.startedAt, b.startedAt].filter(Boolean).sort()[0] || null,
      finishedAt: [a.finishedAt, b.finishedAt].filter(Boolean).sort().pop() || null,
      plannedGames: (a.plannedGames || gamesA.length) + (b.plannedGames || gamesB.length),
      gamesPlayed: gamesA.length + gamesB.length,
      settings: settings,
      movesOmitted: !!(a.movesOmitted || b.movesOmitted),
      bots: (a.bots || []).map(function (x) {
        return { letter: x.letter, url: x.url, name: x.name, dropped: x.dropped || null };
      }),
      games: gamesA.concat(gamesB.map(function (g) { return Object.assign({}, g, { game: g.game + last }); }))
    });
    delete merged.crossTable;
    delete merged.pairs;
    return merged;
  }

  return { Mismatch: Mismatch, carryOver: carryOver, whyNotGoOn: whyNotGoOn, merge: merge };
})();
if (typeof module === 'object') module.exports = Growth;
