// A league gone on with: a resume keeps the game numbers and plays only what
// is left, a league grown by a bot plays only the new pairings, and two
// results files merge into one whose standings recount from all the games.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Files, Growth, League, league } from './load.mjs';

// Plays the scheduled games `nos` of `t` as draws (each with one move, so
// the times count), as the page would.
function playNumbers(t, nos) {
  for (const no of nos) {
    const i = t.schedule.findIndex((g) => g.no === no);
    const g = t.schedule[i];
    g.result = 'draw';
    g.moves = [{ cell: '1-1', mark: 'X', bot: g.x, ms: no, score: 0 }];
    t.games.push(g);
    t.done++;
    League.finishGame(t, g);
  }
  return t;
}
const pairOf = (t, g) => [t.bots[g.x].letter, t.bots[g.o].letter].join('');

test('a resume keeps the played games and their numbers and leaves the rest to play', () => {
  const before = playNumbers(league('ABC', 2), [1, 2, 4]);
  const t = Growth.carryOver(league('ABC', 2), before.games, true);
  assert.deepEqual(t.games.map((g) => g.no), [1, 2, 4]);
  assert.deepEqual(t.schedule.map((g) => g.no), [3, 5, 6]);
  assert.equal(t.planned, 6);
  // Each game left is the one the earlier league had under that number.
  const fresh = league('ABC', 2);
  for (const g of t.schedule) assert.equal(pairOf(t, g), pairOf(fresh, fresh.schedule[g.no - 1]));
  assert.deepEqual(t.bots.map((b) => [b.played, b.points, b.times.length]), before.bots.map((b) => [b.played, b.points, b.times.length]));
  // The carried games are copies: the later league's grading does not write into the earlier one.
  t.games[0].moves[0].grade = 'best';
  assert.equal(before.games[0].moves[0].grade, undefined);
});

test('a finished league grown by a bot plays only the new pairings, numbered on', () => {
  const done = league('AB', 3);
  playNumbers(done, [1, 2, 3]);
  const t = Growth.carryOver(league('ABC', 3), done.games, false);
  assert.deepEqual(t.games.map((g) => g.no), [1, 2, 3]);
  assert.equal(t.schedule.length, 6);
  assert.ok(t.schedule.every((g) => pairOf(t, g).includes('C')), t.schedule.map((g) => pairOf(t, g)).join());
  assert.deepEqual(t.schedule.map((g) => g.no), [4, 5, 6, 7, 8, 9]);
  assert.equal(t.planned, 9);
  // Both colours still shared out in each new pairing, as in a league played whole.
  const firsts = (l) => t.schedule.filter((g) => t.bots[g.x].letter === l && pairOf(t, g).includes('C')).length;
  assert.ok(Math.abs(firsts('C') - (6 - firsts('C'))) <= 2, `C moves first in ${firsts('C')} of 6`);
  // A stopped two-bot league grown: its own unplayed game is still to play.
  const stopped = playNumbers(league('AB', 3), [1, 2]);
  const grown = Growth.carryOver(league('ABC', 3), stopped.games, false);
  assert.equal(grown.schedule.filter((g) => pairOf(grown, g) === 'AB' || pairOf(grown, g) === 'BA').length, 1);
});

test('which bots a league can go on with', () => {
  const t = league('AB');
  const [a, b] = t.bots.map((x) => x.entered);
  const cases = [
    { urls: [a, b], ok: true },
    { urls: [a, b, 'http://127.0.0.1:1/C'], ok: true },
    { urls: [b, a, 'http://127.0.0.1:1/C'], why: /bot A of the league is/ },
    { urls: [a], why: /has 2 bots and the form lists 1/ },
    { urls: [a, b, a], why: /in the league already/ },
  ];
  for (const c of cases) {
    const why = Growth.whyNotGoOn(t, c.urls);
    if (c.ok) assert.equal(why, null, c.urls.join());
    else assert.match(why, c.why);
  }
});

test('two results files of the same bots merge, and only those', () => {
  const one = Files.exportData(Object.assign(playNumbers(league('AB', 2), [1, 2]), { state: 'done' }), true);
  const two = Files.exportData(Object.assign(playNumbers(league('AB', 2), [1]), { state: 'stopped' }), true);
  const merged = Growth.merge(one, two);
  assert.deepEqual(merged.games.map((g) => g.game), [1, 2, 3]);
  assert.equal(merged.settings.gamesPerPairing, 4);
  assert.equal(merged.plannedGames, 4);
  assert.equal(merged.state, 'stopped');
  const t = Files.fromExport(merged);
  assert.deepEqual(t.bots.map((b) => [b.played, b.points]), [[3, 3], [3, 3]]);
  const bad = [
    [{ ...two, bots: two.bots.map((b) => ({ ...b, url: b.url + 'x' })) }, /not the same bots/],
    [{ ...two, settings: { ...two.settings, timeoutSeconds: 9 } }, /time-out is 9 s/],
    [{ ...two, settings: { ...two.settings, gamesPerPairing: 999 } }, /more than 1000 games/],
  ];
  for (const [other, why] of bad) assert.throws(() => Growth.merge(one, other), (e) => e instanceof Growth.Mismatch && why.test(e.why));
});

test('results kept without their moves say so when exported again', () => {
  const t = playNumbers(league('AB', 2), [1, 2]);
  t.state = 'done';
  const without = Files.exportData(t, false);
  assert.equal(without.movesOmitted, true);
  const back = Files.fromExport(without);
  const again = Files.exportData(back, true);
  assert.equal(again.movesOmitted, true);
  assert.ok(again.games.every((g) => g.moves === undefined));
  assert.equal(League.resultText(back, { ...back.games[0], result: 'win', winner: 0 }), 'A won with X');
});
