// The leaderboard's order and ranks (points, then wins, then fewer forfeits,
// then entry order; equal in all three share a rank), and what one finished
// game adds to the standings.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { League, league, play } from './load.mjs';

const standing = (t) => {
  const order = League.ranked(t);
  return { order: order.map((b) => b.letter).join(''), ranks: League.ranks(order) };
};

test('leaderboard order and ranks', async (s) => {
  // Each case is built so that the rule it names decides against entry order.
  const cases = [
    { name: 'points first', bots: 'AB', games: ['A<B'], order: 'BA', ranks: [1, 2] },
    { name: 'points before fewer forfeits', bots: 'ABC', games: ['A!C', 'A>B', 'B<C'], order: 'CAB', ranks: [1, 2, 3] },
    // A: two draws; B: a win and a loss; C: 4 points. A and B have 2 points each.
    { name: 'equal points: more wins first', bots: 'ABC', games: ['A=C', 'C=A', 'B>C', 'C>B'], order: 'CBA', ranks: [1, 2, 3] },
    // A forfeited to C where B lost to C; A and B drew: 1 point and no win each.
    { name: 'equal points and wins: fewer forfeits first', bots: 'ABC', games: ['A!C', 'B<C', 'A=B'], order: 'CBA', ranks: [1, 2, 3] },
    { name: 'forfeits by either colour count', bots: 'ABC', games: ['C¡A', 'C>B', 'A=B'], order: 'CBA', ranks: [1, 2, 3] },
    { name: 'equal in all three: shared rank, entry order', bots: 'ABC', games: ['A=B', 'A>C', 'B>C'], order: 'ABC', ranks: [1, 1, 3] },
    { name: 'all equal', bots: 'ABC', games: ['A=B', 'B=C', 'C=A'], order: 'ABC', ranks: [1, 1, 1] },
    // A and B each won one game and forfeited one, to each other.
    { name: 'a shared rank below the top, the next one skipped', bots: 'ABCD', games: ['D>A', 'D>B', 'D>C', 'A!B', 'B!A', 'C=D'],
      order: 'DABC', ranks: [1, 2, 2, 4] },
    { name: 'nothing played', bots: 'ABC', games: [], order: 'ABC', ranks: [1, 1, 1] },
  ];
  for (const c of cases) {
    await s.test(c.name, () => {
      assert.deepEqual(standing(play(league(c.bots), c.games)), { order: c.order, ranks: c.ranks });
    });
  }
});

test('a finished game counts into the standings and the cross table', () => {
  const t = play(league('ABC'), ['A>B', 'B!C', 'C=A', 'A¡C']);
  const row = (l) => {
    const b = t.bots.find((x) => x.letter === l);
    return [b.played, b.points, b.wins, b.draws, b.losses, b.forfeits];
  };
  assert.deepEqual(row('A'), [3, 5, 2, 1, 0, 0]);
  assert.deepEqual(row('B'), [2, 0, 0, 0, 1, 1]);
  assert.deepEqual(row('C'), [3, 3, 1, 1, 0, 1]);
  // vs[i][j]: i's points and games against j, 2 a win, 1 a draw.
  assert.deepEqual(t.vs.map((r) => r.map((v) => v.points)), [[0, 2, 3], [0, 0, 0], [1, 2, 0]]);
  assert.deepEqual(t.vs.map((r) => r.map((v) => v.games)), [[0, 1, 2], [1, 0, 1], [2, 1, 0]]);
  // The forfeit list groups a bot's forfeits of one kind, in game order.
  assert.deepEqual(t.forfeitGroups.map((f) => [t.bots[f.bot].letter, f.kind, f.games]), [['B', 'time-out', [2]], ['C', 'time-out', [4]]]);
});

test('the schedule: every pairing once a round, the colours swapped, the odd game shared out', () => {
  const t = league('ABC', 3);
  const games = t.schedule.map((g) => t.bots[g.x].letter + t.bots[g.o].letter);
  // In the third round each bot holds X once, not A twice and C never.
  assert.deepEqual(games, ['AB', 'AC', 'BC', 'BA', 'CA', 'CB', 'AB', 'CA', 'BC']);
  assert.equal(t.planned, 9);
  assert.equal(t.gamesPerBot, 6);
});

test('the tie-break stated in the exports is the rule applied', () => {
  assert.match(League.TIE_BREAK, /^points, then wins, then fewer forfeits/);
});

test('forfeits listed by game number whatever order the games end in', () => {
  const t = league('ABC');
  const at = (l) => t.bots.findIndex((b) => b.letter === l);
  for (const no of [5, 2, 9, 3]) {
    const g = League.scheduledGame(t, no, 0, at('A'), at('B'));
    Object.assign(g, { result: 'forfeit', forfeit: at('A'), winner: at('B'), kind: 'taken', reason: 'played a taken cell' });
    League.finishGame(t, g);
  }
  assert.deepEqual(t.forfeitGroups[0].games, [2, 3, 5, 9]);
});

test('bots dropped at the start: no game between two of them, the rest numbered in order', () => {
  const t = league('ABCD', 2);
  t.bots[1].dropped = 'answered "Error init" to init';
  t.bots[3].dropped = 'could not be reached';
  League.leaveOutDropped(t);
  const games = t.schedule.map((g) => t.bots[g.x].letter + t.bots[g.o].letter);
  assert.deepEqual(games, ['AB', 'AC', 'AD', 'BC', 'CD', 'BA', 'CA', 'DA', 'CB', 'DC']);
  assert.deepEqual(t.schedule.map((g) => g.no), [...Array(10).keys()].map((k) => k + 1));
  assert.equal(t.planned, 10);
});

test('answer times: kept sorted as they come, the median and the longest', () => {
  const b = league('AB').bots[0];
  [30, 10, 20, 10, 50, 40].forEach((ms) => League.addTime(b, ms));
  assert.deepEqual(b.times, [10, 10, 20, 30, 40, 50]);
  assert.deepEqual(League.timeStats(null, b), { median: 25, max: 50 });
});
