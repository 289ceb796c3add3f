"""The questions the soak tests send, and the answers the service must give to them.

The answers come from a small exhaustive search that follows the engine's rules
(tictactoe/tictactoe.h, tictactoe/search.h) and the bot's mapping of marks to codes (bot/bot.h),
written again here so that the service is checked against an independent reading of them.
"""

import functools
import json
import random

NAME_ANSWER = b'{"name":"QuenlorBruskoTictactoe"}'

# The winning lines over cells numbered x * 3 + y, in the engine's order.
LINES = ((0, 1, 2), (3, 4, 5), (6, 7, 8), (0, 3, 6), (1, 4, 7), (2, 5, 8), (0, 4, 8), (2, 4, 6))


def opponent(player):
    return 2 if player == 1 else 1


@functools.lru_cache(maxsize=None)
def play_on(grid, player):
    """(x, y, score) of the best free cell of `grid` (9 codes) for `player`."""
    best = (-1, -1, -999)
    for cell in range(9):
        if grid[cell] != 0:
            continue
        score = score_target(grid, cell, player)
        if score > best[2]:
            best = (cell // 3, cell % 3, score)
    return best


def score_target(grid, cell, player):
    marked = list(grid)
    marked[cell] = player
    occupied = sum(1 for code in marked if code > 0)
    for a, b, c in LINES:
        if marked[a] == player and marked[b] == player and marked[c] == player:
            return 100 - occupied
    if occupied == 9:
        return 0
    return -play_on(tuple(marked), opponent(player))[2]


def code_of(you, mark):
    if mark == you:
        return 1
    return 0 if mark in ("", " ") else 2


def turn_answer(board, you):
    """The body the service answers to a play-turn with `board` ({"r-c": mark}) and `you`."""
    grid = tuple(code_of(you, board.get(f"{x}-{y}", "")) for x in range(3) for y in range(3))
    x, y, score = play_on(grid, 1)
    return b'{"play":"%d-%d","Comment":"score %d"}' % (x, y, score)


class Questions:
    """A reproducible stream of questions: (body, expected answer body) pairs."""

    MARKS = ("X", "O", "", " ", "Z")

    def __init__(self, start):
        self.rng = random.Random(start)

    def next(self):
        rng = self.rng
        if rng.random() < 0.25:
            return b'{"action":"init"}', NAME_ANSWER
        board = {}
        for x in range(3):
            for y in range(3):
                mark = rng.choice(self.MARKS)
                if mark or rng.random() < 0.3:
                    board[f"{x}-{y}"] = mark
        you = rng.choice(("X", "O"))
        question = {"game-id": f"g{rng.randrange(10**6)}", "action": "play-turn",
                    "game": "tictactoe", "players": 2, "board": board, "you": you,
                    "player-index": rng.randrange(2)}
        keys = list(question)
        rng.shuffle(keys)
        body = json.dumps({k: question[k] for k in keys}, separators=(",", ":")).encode()
        return body, turn_answer(board, you)
