// What the page's modules share on the DOM: finding and making elements,
// reading and marking the form fields, and `now`, what the page holds at the
// moment (the league running, the league shown, the game in the replay),
// read and written by the board, the tables and the playing. It touches the
// document only when its functions are called.
var Dom = (function () {
  'use strict';
  var parseBotUrl = Clients.parseBotUrl;

  // The league running (at most one), the league the results show (the last
  // one started, restored or opened), the game in the replay, and the games
  // list's items by game number (kept by the tables, so that marking the
  // replayed game costs the same however long the list).
  var now = { tournament: null, shown: null, replay: { game: null, step: 0, pinned: false }, gameItems: new Map() };

  function $(id) { return document.getElementById(id); }
  function el(tag, attrs, text) {
    var e = document.createElement(tag);
    if (attrs) Object.keys(attrs).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text !== undefined) e.textContent = text;
    return e;
  }
  var SVG = 'http://www.w3.org/2000/svg';
  function svgEl(tag, attrs, text) {
    var e = document.createElementNS(SVG, tag);
    Object.keys(attrs || {}).forEach(function (k) { e.setAttribute(k, attrs[k]); });
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function fieldError(input, message) {
    var err = $(input.id + '-error');
    if (message) {
      input.setAttribute('aria-invalid', 'true');
      err.textContent = message;
      err.hidden = false;
    } else {
      input.removeAttribute('aria-invalid');
      err.textContent = '';
      err.hidden = true;
    }
  }
  // Reads a URL field; on a bad value shows the message at the field and returns null.
  function readUrlField(input) {
    var url = parseBotUrl(input.value);
    if (!url) {
      fieldError(input, input.value.trim() === ''
        ? 'Enter the bot\'s address, starting with http:// or https://.'
        : 'Not a web address: enter a full address starting with http:// or https://, such as http://127.0.0.1:5000/.');
    } else {
      fieldError(input, null);
    }
    return url;
  }
  // Reads a number field against its range; on a bad value shows `message` at
  // the field and returns null. Nothing is rounded or clamped in silence.
  function readNumberField(input, min, max, whole, message) {
    var t = input.value.trim(), n = Number(t);
    if (t === '' || !isFinite(n) || n < min || n > max || (whole && !Number.isInteger(n))) {
      fieldError(input, message);
      return null;
    }
    fieldError(input, null);
    return n;
  }
  var TIMEOUT_MESSAGE = 'Enter a number of seconds from 0.2 to 120.';
  function readTimeoutField(input) {
    var s = readNumberField(input, 0.2, 120, false, TIMEOUT_MESSAGE);
    return s === null ? null : Math.round(s * 1000);
  }

  return { now: now, $: $, el: el, fieldError: fieldError, readTimeoutField: readTimeoutField, readUrlField: readUrlField,
    svgEl: svgEl, readNumberField: readNumberField };
})();
if (typeof module === 'object') module.exports = Dom;
