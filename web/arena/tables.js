// The league's tables as drawn: the leaderboard, the cross table, the chart,
// the forfeit list, the progress line and the games list (one tab stop, the
// arrow keys pick a game for the replay). Drawn whole a few times a second
// while games end. Runs against the page's DOM at load.
var Tables = (function () {
  'use strict';
  var plural = Rules.plural;
  var accuracy = League.accuracy, botLabel = League.botLabel, ranked = League.ranked, ranks = League.ranks,
    ratingsOf = League.ratingsOf, resultText = League.resultText, timeStats = League.timeStats, summary = League.summary;
  var GRADER = Clients.GRADER;
  var $ = Dom.$, el = Dom.el, svgEl = Dom.svgEl;
  var showReplay = Board.showReplay, stepReplay = Board.stepReplay;
  var now = Dom.now;

  function msText(t, ms) {
    if (ms === null) return '—';
    // Rounded as the export rounds it, so that the page and the file agree.
    var shown = League.round1(ms);
    var text = shown < 100 ? shown.toFixed(1) : String(Math.round(shown));
    return ms >= t.timeout ? '≥ ' + text : text;
  }
  function percent(x) { return x === null ? '—' : (Math.floor(x * 1000) / 10) + '%'; }

  var progress = $('match-progress');
  // ---- tournament: rendering ----------------------------------------------

  // A URL is cut in the middle, never at its end: the port and the path are
  // what tell two copies of one bot apart.
  function urlBlock(text) {
    var u = el('span', { 'class': 'url' });
    var m = /^([a-z][a-z0-9+.-]*:\/\/[^/?#]*?)(:\d+)?([/?#].*)?$/i.exec(text) || [text, text];
    var port = m[2] || '', rest = m[3] || '';
    u.appendChild(el('span', { 'class': 'url-head' }, m[1]));
    if (port) u.appendChild(el('span', { 'class': 'url-port' }, port));
    if (rest) u.appendChild(el('span', { 'class': 'url-path' }, rest));
    return u;
  }

  function nameBlock(b) {
    var who = el('span', { 'class': 'who' });
    who.appendChild(el('span', { 'class': 'badge', 'aria-hidden': 'true' }, b.letter));
    var text = el('span');
    var name = el('span', { 'class': 'name', title: b.name }, b.name);
    var hidden = el('span', { 'class': 'visually-hidden' }, 'Bot ' + b.letter + ': ');
    name.insertBefore(hidden, name.firstChild);
    text.appendChild(name);
    var url = urlBlock(b.entered);
    url.title = b.entered;
    text.appendChild(url);
    who.appendChild(text);
    return who;
  }

  function renderLeaderboard(t) {
    var body = $('leaderboard-rows');
    body.textContent = '';
    var order = ranked(t), rk = ranks(order), rt = ratingsOf(t);
    order.forEach(function (b, i) {
      var tr = el('tr', { 'data-bot-url': b.entered, 'data-letter': b.letter });
      if (b.dropped) tr.setAttribute('data-dropped', 'true');
      tr.appendChild(el('td', { 'class': 'rank', 'data-col': 'rank' }, String(rk[i])));
      var th = el('th', { scope: 'row' });
      th.appendChild(nameBlock(b));
      tr.appendChild(th);
      [['played', b.played], ['points', b.points], ['wins', b.wins], ['draws', b.draws], ['losses', b.losses], ['forfeits', b.forfeits]]
        .forEach(function (p) { tr.appendChild(el('td', { 'class': 'num', 'data-col': p[0] }, String(p[1]))); });
      var r = rt[b.index];
      var rating = el('td', { 'class': 'num', 'data-col': 'rating', 'data-value': r.rating.toFixed(1), 'data-error': r.error.toFixed(1) });
      rating.appendChild(document.createTextNode(String(Math.round(r.rating))));
      rating.appendChild(el('span', { 'class': 'pm' }, ' ± ' + Math.round(r.error)));
      tr.appendChild(rating);
      var acc = accuracy(b);
      var accCell = el('td', { 'class': 'num', 'data-col': 'accuracy' }, percent(acc));
      if (acc !== null) {
        accCell.setAttribute('data-value', String(acc));
        accCell.title = plural(b.graded, 'move', 'moves') + ' graded: ' + plural(b.blunders, 'blunder', 'blunders') + ', ' +
          plural(b.slowWins, 'slower win', 'slower wins');
      }
      tr.appendChild(accCell);
      var ts = timeStats(t, b);
      tr.appendChild(el('td', { 'class': 'num', 'data-col': 'median-ms' }, msText(t, ts.median)));
      tr.appendChild(el('td', { 'class': 'num', 'data-col': 'max-ms' }, msText(t, ts.max)));
      body.appendChild(tr);
    });
    $('leaderboard').setAttribute('data-grading', gradingState(t));
  }

  // A forfeit is a game lost: W/D/L counts it among the losses, and the words say how many.
  function wdl(c) { return c.w + '/' + c.d + '/' + (c.l + c.f); }
  function colourCounts(c) { return [c.w, c.d, c.l, c.f].join(' '); }
  function colourWords(c) {
    return plural(c.w, 'win', 'wins') + ', ' + plural(c.d, 'draw', 'draws') + ', ' + plural(c.l + c.f, 'loss', 'losses') +
      (c.f ? ' (' + c.f + ' by forfeit)' : '');
  }
  // The cross table: one row per bot, one cell per opponent with the row's
  // points against it and its wins, draws and losses holding X and holding O.
  function renderCrossTable(t) {
    var order = ranked(t);
    var head = $('crosstable-head');
    head.textContent = '';
    head.appendChild(el('th', { scope: 'col' }, 'Bot'));
    order.forEach(function (b) {
      var th = el('th', { scope: 'col', 'class': 'num' });
      th.appendChild(el('span', { 'aria-hidden': 'true' }, b.letter));
      th.appendChild(el('span', { 'class': 'visually-hidden' }, 'against bot ' + b.letter));
      head.appendChild(th);
    });
    var body = $('crosstable-rows');
    body.textContent = '';
    order.forEach(function (b) {
      var tr = el('tr', { 'data-bot-url': b.entered, 'data-letter': b.letter });
      var th = el('th', { scope: 'row' });
      th.appendChild(nameBlock(b));
      tr.appendChild(th);
      order.forEach(function (o) {
        if (o === b) { tr.appendChild(el('td', { 'class': 'num self' }, '·')); return; }
        var v = t.vs[b.index][o.index];
        var td = el('td', { 'class': 'num', 'data-against': o.entered, 'data-games': String(v.games), 'data-points': String(v.points),
          'data-x': colourCounts(v.x), 'data-o': colourCounts(v.o) });
        td.appendChild(el('span', { 'class': 'pts' }, String(v.points)));
        td.appendChild(el('span', { 'class': 'wdl', 'aria-hidden': 'true' }, 'X ' + wdl(v.x)));
        td.appendChild(el('span', { 'class': 'wdl', 'aria-hidden': 'true' }, 'O ' + wdl(v.o)));
        var words = ' points; holding X ' + colourWords(v.x) + '; holding O ' + colourWords(v.o);
        td.appendChild(el('span', { 'class': 'visually-hidden' }, words));
        td.title = botLabel(b) + ' against ' + botLabel(o) + ': ' + plural(v.points, 'point', 'points') + ' from ' +
          plural(v.games, 'game', 'games') + '; holding X ' + colourWords(v.x) + '; holding O ' + colourWords(v.o);
        tr.appendChild(td);
      });
      body.appendChild(tr);
    });
  }

  // One stacked bar per bot, in leaderboard order, against the games it has to play.
  function renderChart(t) {
    var fig = $('tournament-chart');
    var width = Math.max(260, Math.round(fig.clientWidth || 600));
    var rowH = 30, top = 4;
    var order = ranked(t);
    var height = top + order.length * rowH + 4;
    var svg = svgEl('svg', {
      role: 'img', 'aria-labelledby': 'chart-title chart-desc',
      viewBox: '0 0 ' + width + ' ' + height, width: String(width), height: String(height)
    });
    var desc = order.map(function (b) {
      return 'Bot ' + botLabel(b) + ': ' + plural(b.wins, 'win', 'wins') + ', ' + plural(b.draws, 'draw', 'draws') + ', ' +
        plural(b.losses, 'loss', 'losses') + ', ' + plural(b.forfeits, 'forfeit', 'forfeits') + ', ' + b.points + ' points';
    }).join('; ');
    svg.appendChild(svgEl('desc', { id: 'chart-desc' }, desc ? desc + '.' : 'No games played yet.'));
    var left = 26, right = 62, barW = width - left - right;
    var total = Math.max(1, t.gamesPerBot);
    order.forEach(function (b, i) {
      var y = top + i * rowH;
      var g = svgEl('g', {});
      g.appendChild(svgEl('text', { x: '2', y: String(y + 18) }, b.letter));
      g.appendChild(svgEl('rect', { 'class': 'track', x: String(left), y: String(y + 4), width: String(barW), height: '18', rx: '3' }));
      var x = left;
      [['win', b.wins, 'wins'], ['draw', b.draws, 'draws'], ['loss', b.losses, 'losses'], ['forfeit', b.forfeits, 'forfeits']]
        .forEach(function (s) {
          if (!s[1]) return;
          var w = barW * s[1] / total;
          var r = svgEl('rect', { 'class': 'fill-' + s[0], 'data-kind': s[0], x: x.toFixed(2), y: String(y + 4), width: w.toFixed(2), height: '18' });
          r.appendChild(svgEl('title', {}, b.letter + ': ' + s[1] + ' ' + s[2]));
          g.appendChild(r);
          x += w;
        });
      g.appendChild(svgEl('text', { x: String(width - 2), y: String(y + 18), 'text-anchor': 'end' }, b.points + ' pts'));
      svg.appendChild(g);
    });
    fig.replaceChild(svg, fig.querySelector('svg'));
  }

  var KIND_WORDS = {
    'taken': 'playing a taken cell', 'off-board': 'playing off the board', 'not-a-move': 'answering something that is not a move',
    'http-status': 'answering with an HTTP error status', 'time-out': 'giving no answer in time',
    'no-cors': 'answering without Access-Control-Allow-Origin', 'closed': 'closing the connection without an answer',
    'unreachable': 'not being reachable', 'dropped': 'being dropped at the start'
  };
  // One line per bot and kind of fault, with the games and one example.
  function renderForfeits(t) {
    var list = $('forfeit-list');
    list.textContent = '';
    t.forfeitGroups.forEach(function (f) {
      var b = t.bots[f.bot];
      var games = f.games.slice(0, 12).join(', ') + (f.games.length > 12 ? ', …' : '');
      var li = el('li', { 'data-side': b.letter.toLowerCase(), 'data-bot-url': b.entered, 'data-kind': f.kind, 'data-count': String(f.games.length) });
      li.textContent = 'Bot ' + botLabel(b) + ' forfeited ' + (f.games.length === 1 ? 'game ' + games : f.games.length + ' games (' + games + ')') +
        ' by ' + (KIND_WORDS[f.kind] || 'a fault') + (f.games.length === 1 ? '' : '; in game ' + f.games[0]) + ' it ' + f.reason + '.';
      list.appendChild(li);
    });
  }

  function duration(ms) {
    var s = Math.max(1, Math.round(ms / 1000));
    if (s < 60) return plural(s, 'second', 'seconds');
    var m = Math.round(s / 60);
    if (m < 90) return plural(m, 'minute', 'minutes');
    return (Math.round(m / 6) / 10) + ' hours';
  }
  function renderProgress(t) {
    progress.max = Math.max(1, t.planned);
    progress.value = t.done;
    var text = 'Games played: ' + t.done + ' of ' + t.planned;
    if (t.state === 'running' && t.inFlight.length) {
      text += ' · in play: ' + t.inFlight.map(function (g) { return g.no; }).sort(function (a, b) { return a - b; }).join(', ');
    }
    if (t.state === 'running' && t.done > 0 && t.done < t.planned) {
      var rate = (performance.now() - t.startedMs) / t.done;
      text += ' · about ' + duration(rate * (t.planned - t.done)) + ' left';
    }
    $('progress-label').textContent = text;
  }


  function renderAll(t) {
    t.ratings = null;
    renderLeaderboard(t);
    renderCrossTable(t);
    Compare.render(t);
    renderForfeits(t);
    renderChart(t);
    renderProgress(t);
    renderSummary(t);
    listGames(t);
  }
  // While a league runs, the status line says what the tables say, drawn with them.
  function renderSummary(t) {
    if (t.state === 'running' && t.live && t.done > 0 && now.tournament === t) $('match-status').textContent = summary(t);
  }
  // While games end many times a second the tables are drawn a few times a second.
  var renderTimer = null, renderedAt = 0;
  function scheduleRender(t) {
    if (renderTimer) return;
    renderTimer = setTimeout(function () {
      renderTimer = null;
      renderedAt = performance.now();
      if (now.shown === t) renderAll(t);
    }, Math.max(0, renderedAt + 250 - performance.now()));
  }
  function renderNow(t) {
    clearTimeout(renderTimer);
    renderTimer = null;
    renderedAt = performance.now();
    renderAll(t);
  }

  // ---- tournament: the games list -----------------------------------------

  // The list is one tab stop; the up and down arrow keys move through it and
  // pick the game, the left and right ones step through the game's moves.
  function gameItem(t, g) {
    var x = t.bots[g.x], o = t.bots[g.o];
    var li = el('li', { 'data-game': String(g.no), 'data-result': g.result });
    var b = el('button', { type: 'button', tabindex: '-1' });
    b.appendChild(el('span', { 'class': 'no' }, 'Game ' + g.no));
    var r = el('span', { 'class': 'result' }, x.letter + ' (X) v ' + o.letter + ' (O): ' + resultText(t, g));
    b.appendChild(r);
    li.appendChild(b);
    return li;
  }
  // The list's one tab stop: the newest game, until the user picks or
  // focuses another, which then keeps it as games are added.
  var tabStop = null, tabStopPicked = false;
  // Games that ended since the list was last drawn. Every item put in moves
  // those below it, at a cost that grows with the list, so items go in with
  // the tables, a few times a second, rather than once a game; and while a
  // league runs the list keeps only its newest LIVE_ITEMS games, the older
  // ones listed when it ends.
  var unlisted = [], unlistedOf = null, leftOut = 0, LIVE_ITEMS = 200;
  function addGameItem(t, g) {
    if (unlistedOf !== t) unlisted = [];
    unlistedOf = t;
    unlisted.push(g);
  }
  function listGames(t) {
    if (t.state !== 'running' && leftOut) {
      fillGamesList(t);
      return;
    }
    if (unlistedOf !== t) return;
    var games = unlisted;
    unlisted = [];
    games.forEach(function (g) { listGame(t, g); });
    var list = $('games');
    while (t.state === 'running' && list.children.length > LIVE_ITEMS) {
      var old = list.lastChild;
      now.gameItems.delete(Number(old.getAttribute('data-game')));
      old.remove();
      leftOut++;
    }
    var more = $('games-more');
    more.hidden = !leftOut;
    if (leftOut) more.textContent = 'The ' + plural(leftOut, 'older game is', 'older games are') + ' listed when the league ends.';
  }
  function listGame(t, g) {
    var list = $('games');
    var li = gameItem(t, g);
    // Newest first by number; games in play side by side end out of order.
    var at = list.firstChild;
    while (at && Number(at.getAttribute('data-game')) > g.no) at = at.nextSibling;
    list.insertBefore(li, at);
    now.gameItems.set(g.no, li);
    if (!tabStop || !tabStop.isConnected) tabStopPicked = false;
    if (!tabStopPicked && list.firstChild === li) setTabStop(li.firstChild);
    $('games-empty').hidden = true;
  }
  function fillGamesList(t) {
    var list = $('games');
    list.textContent = '';
    unlisted = [];
    leftOut = 0;
    $('games-more').hidden = true;
    now.gameItems.clear();
    var frag = document.createDocumentFragment();
    t.games.slice().sort(function (a, b) { return b.no - a.no; }).forEach(function (g) {
      var li = gameItem(t, g);
      now.gameItems.set(g.no, li);
      frag.appendChild(li);
    });
    list.appendChild(frag);
    // A game picked in the list before it was drawn again stays picked.
    var picked = tabStopPicked && tabStop && now.gameItems.get(Number(tabStop.parentNode.getAttribute('data-game')));
    tabStop = null;
    tabStopPicked = !!picked;
    if (picked) setTabStop(picked.firstChild);
    else if (list.firstChild) setTabStop(list.firstChild.firstChild);
    var shown = now.replay.pinned && now.replay.game && now.gameItems.get(now.replay.game.no);
    if (shown) shown.setAttribute('aria-current', 'true');
    $('games-empty').hidden = t.games.length > 0;
  }
  function gameByNo(t, no) {
    for (var i = 0; i < t.games.length; i++) if (t.games[i].no === no) return t.games[i];
    return null;
  }
  function setTabStop(button) {
    if (tabStop && tabStop !== button) tabStop.tabIndex = -1;
    tabStop = button;
    button.tabIndex = 0;
  }
  function moveTabStop(button) {
    tabStopPicked = true;
    setTabStop(button);
  }
  $('games').addEventListener('click', function (ev) {
    var b = ev.target.closest('button');
    if (!b || !now.shown) return;
    var g = gameByNo(now.shown, Number(b.parentNode.getAttribute('data-game')));
    if (!g) return;
    moveTabStop(b);
    showReplay(now.shown, g, g.moves.length, true);
  });
  $('games').addEventListener('focusin', function (ev) {
    var b = ev.target.closest('button');
    if (b) moveTabStop(b);
  });
  $('games').addEventListener('keydown', function (ev) {
    var b = ev.target.closest('button');
    if (!b || !now.shown) return;
    var li = b.parentNode, to = null;
    switch (ev.key) {
      case 'ArrowDown': to = li.nextElementSibling; break;
      case 'ArrowUp': to = li.previousElementSibling; break;
      case 'Home': to = li.parentNode.firstElementChild; break;
      case 'End': to = li.parentNode.lastElementChild; break;
      case 'ArrowLeft': case 'ArrowRight':
        ev.preventDefault();
        var g = gameByNo(now.shown, Number(li.getAttribute('data-game')));
        if (!g) return;
        if (now.replay.game !== g) showReplay(now.shown, g, g.moves.length, true);
        else stepReplay(ev.key === 'ArrowLeft' ? -1 : 1);
        return;
      default: return;
    }
    ev.preventDefault();
    if (!to) return;
    var next = to.firstElementChild;
    moveTabStop(next);
    next.focus();
    var ng = gameByNo(now.shown, Number(to.getAttribute('data-game')));
    if (ng) showReplay(now.shown, ng, ng.moves.length, true);
  });

  function gradingState(t) {
    if (!GRADER || t.gradingFailed) return 'unavailable';
    return t.grading > 0 || t.state === 'running' ? 'pending' : 'done';
  }
  // When the last game is graded after the tournament ended, the exports and
  // the kept copy take the grades in.
  var resizeTimer = null;
  window.addEventListener('resize', function () {
    clearTimeout(resizeTimer);
    resizeTimer = setTimeout(function () { if (now.shown) renderChart(now.shown); }, 100);
  });

  return { addGameItem: addGameItem, fillGamesList: fillGamesList, renderNow: renderNow,
    renderProgress: renderProgress, scheduleRender: scheduleRender };
})();
if (typeof module === 'object') module.exports = Tables;
