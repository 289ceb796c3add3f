// The league's bots compared: the table of every pair's rating difference
// with its range and likelihood of superiority, and the sequential test of a
// pair the user picks, its LLR against its bounds as the games come in. Drawn
// with the other tables; runs against the page's DOM at load.
var Compare = (function () {
  'use strict';
  var plural = Rules.plural;
  var botLabel = League.botLabel, ranked = League.ranked, ratingsOf = League.ratingsOf;
  var $ = Dom.$, el = Dom.el;

  function signed(x) { return (x > 0 ? '+' : x < 0 ? '−' : '') + Math.abs(Math.round(x)); }
  function losText(p) {
    if (p > 0.999) return '> 99.9%';
    if (p < 0.001) return '< 0.1%';
    return (Math.round(p * 1000) / 10) + '%';
  }

  function renderPairs(t) {
    var rt = ratingsOf(t);
    var list = Pairs.all(rt.map(function (r) { return r.rating; }), rt.map(function (r) { return r.cov; }),
      ranked(t).map(function (b) { return b.index; }));
    var body = $('pairs-rows');
    body.textContent = '';
    list.forEach(function (p) {
      var a = t.bots[p.a], b = t.bots[p.b];
      var tr = el('tr', { 'data-pair': a.letter + '-' + b.letter, 'data-a-url': a.entered, 'data-b-url': b.entered });
      var th = el('th', { scope: 'row' });
      th.appendChild(el('span', { 'aria-hidden': 'true' }, a.letter + ' − ' + b.letter));
      th.appendChild(el('span', { 'class': 'visually-hidden' }, 'Bot ' + botLabel(a) + ' against bot ' + botLabel(b)));
      th.title = botLabel(a) + ' against ' + botLabel(b);
      tr.appendChild(th);
      tr.appendChild(el('td', { 'class': 'num', 'data-col': 'diff', 'data-value': p.diff.toFixed(1), 'data-error': p.error.toFixed(1) },
        signed(p.diff) + ' ± ' + Math.round(p.error)));
      tr.appendChild(el('td', { 'class': 'num', 'data-col': 'range', 'data-low': p.low.toFixed(1), 'data-high': p.high.toFixed(1) },
        signed(p.low) + ' to ' + signed(p.high)));
      tr.appendChild(el('td', { 'class': 'num', 'data-col': 'los', 'data-value': p.los.toFixed(6) }, losText(p.los)));
      body.appendChild(tr);
    });
  }

  // ---- the sequential test ------------------------------------------------

  var form = $('sprt');
  var shownFor = null;   // the league whose bots the pickers list

  // The names come in after the league starts: the options follow them.
  function fillPickers(t) {
    if (shownFor === t && $('sprt-a').options.length === t.bots.length) {
      ['sprt-a', 'sprt-b'].forEach(function (id) {
        Array.prototype.forEach.call($(id).options, function (o, i) {
          var label = botLabel(t.bots[i]);
          if (o.textContent !== label) o.textContent = label;
        });
      });
      return;
    }
    shownFor = t;
    ['sprt-a', 'sprt-b'].forEach(function (id, k) {
      var sel = $(id), was = sel.value;
      sel.textContent = '';
      t.bots.forEach(function (b) { sel.appendChild(el('option', { value: String(b.index) }, botLabel(b))); });
      sel.value = was !== '' && Number(was) < t.bots.length ? was : String(Math.min(k, t.bots.length - 1));
    });
  }
  function numberField(id, lo, hi) {
    var v = Number($(id).value);
    return $(id).value.trim() !== '' && isFinite(v) && (lo === undefined || (v > lo && v < hi)) ? v : null;
  }
  function params() {
    return { a: Number($('sprt-a').value), b: Number($('sprt-b').value), model: $('sprt-model').value,
      elo0: numberField('sprt-elo0'), elo1: numberField('sprt-elo1'), alpha: numberField('sprt-alpha', 0, 0.5),
      beta: numberField('sprt-beta', 0, 0.5) };
  }
  function problem(p) {
    if (p.a === p.b) return 'Pick two different bots.';
    if (p.elo0 === null || p.elo1 === null) return 'elo0 and elo1 must be numbers.';
    if (!(p.elo1 > p.elo0)) return 'elo1 must be greater than elo0.';
    if (p.alpha === null || p.beta === null) return 'alpha and beta must be numbers between 0 and 0.5.';
    return null;
  }

  // The test's counts, kept on the league and taken on from the games not yet
  // counted, so drawing it after each game costs the new games only. The
  // games are taken in the order they finished, as the test sees them.
  function follow(t, p) {
    var key = [p.a, p.b, p.model, p.elo0, p.elo1, p.alpha, p.beta].join();
    var s = t.sprtState;
    if (!s || s.key !== key || s.games !== t.games || s.seen > t.games.length) {
      var size = p.model === 'pentanomial' ? 5 : 3;
      s = t.sprtState = { key: key, games: t.games, seen: 0, counts: new Array(size).fill(0), waiting: [], played: 0,
        decided: null, at: null, state: Sprt.test(new Array(size).fill(0), p.model, p) };
    }
    for (; s.seen < t.games.length; s.seen++) {
      var g = t.games[s.seen];
      var mine = (g.x === p.a && g.o === p.b) || (g.x === p.b && g.o === p.a);
      if (!mine) continue;
      s.played++;
      var score = g.result === 'draw' ? 0.5 : g.winner === p.a ? 1 : 0;
      if (p.model === 'trinomial') s.counts[score * 2]++;
      else {
        // The partner: a game of the same opening with the colours swapped.
        var k = -1;
        for (var i = 0; i < s.waiting.length; i++) {
          var w = s.waiting[i];
          if (w.x !== g.x && w.opening === g.opening.join()) { k = i; break; }
        }
        if (k < 0) { s.waiting.push({ x: g.x, opening: g.opening.join(), score: score }); continue; }
        s.counts[Math.round((s.waiting[k].score + score) * 2)]++;
        s.waiting.splice(k, 1);
      }
      s.state = Sprt.test(s.counts, p.model, p);
      if (!s.decided && s.state.decided) { s.decided = s.state.decided; s.at = s.played; }
    }
    return s;
  }

  function renderSprt(t) {
    fillPickers(t);
    var p = params(), why = problem(p), out = $('sprt-state'), mark = $('sprt-mark');
    ['decided', 'llr', 'lower', 'upper', 'games', 'decidedAt'].forEach(function (k) { delete out.dataset[k]; });
    if (why) { out.textContent = why; mark.style.left = '50%'; $('sprt-live').textContent = ''; return; }
    var s = follow(t, p), st = s.state, a = t.bots[p.a], b = t.bots[p.b];
    out.dataset.llr = st.llr.toFixed(4);
    out.dataset.lower = st.lower.toFixed(4);
    out.dataset.upper = st.upper.toFixed(4);
    out.dataset.games = String(s.played);
    out.dataset.decided = s.decided || '';
    if (s.decided) out.dataset.decidedAt = String(s.at);
    var where = Math.max(0, Math.min(1, (st.llr - st.lower) / (st.upper - st.lower)));
    mark.style.left = (where * 100).toFixed(1) + '%';
    $('sprt-zero').style.left = (-st.lower / (st.upper - st.lower) * 100).toFixed(1) + '%';
    var text = 'LLR ' + st.llr.toFixed(2) + ' between ' + st.lower.toFixed(2) + ' and ' + st.upper.toFixed(2) + ' after ' +
      plural(s.played, 'game', 'games') + ' of ' + a.letter + ' against ' + b.letter +
      (p.model === 'pentanomial' ? ' (' + plural(st.games / 2, 'pair', 'pairs') + ')' : '') + '. ';
    if (s.decided === 'H1') text += 'Decided after ' + plural(s.at, 'game', 'games') + ': H1, ' + a.letter + ' is stronger than ' + b.letter + ' by elo1 = ' + p.elo1 + ' rather than elo0 = ' + p.elo0 + '.';
    else if (s.decided === 'H0') text += 'Decided after ' + plural(s.at, 'game', 'games') + ': H0, ' + a.letter + ' is not stronger than ' + b.letter + ' by elo1 = ' + p.elo1 + '; elo0 = ' + p.elo0 + ' holds.';
    else text += 'Not decided yet.';
    if (out.textContent !== text) out.textContent = text;
    // The live region speaks once, when the test decides, not after every game.
    var said = s.decided ? text.slice(text.indexOf('Decided')) : '';
    if ($('sprt-live').textContent !== said) $('sprt-live').textContent = said;
  }

  form.addEventListener('submit', function (ev) { ev.preventDefault(); });
  form.addEventListener('input', function () { if (Dom.now.shown) renderSprt(Dom.now.shown); });
  form.addEventListener('change', function () { if (Dom.now.shown) renderSprt(Dom.now.shown); });

  function render(t) {
    renderPairs(t);
    renderSprt(t);
  }

  return { render: render };
})();
if (typeof module === 'object') module.exports = Compare;
