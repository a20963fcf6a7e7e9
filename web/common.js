/*
 * common.js: the shared script of every page of the Tarnwick browser UI.
 *
 * Role: loaded from /ui/assets/common.js before each page's own inline
 * script. It gives the pages exact 64-bit sequence numbers in JSON replies
 * (TarnwickUI.parseJSON and its helpers), the status notice (showNotice),
 * the served-directory button of the top bar (showDirectory), the "g" jump
 * to any pool, the styles of those controls and the UI font.
 *
 * Invariants: protocol sequence numbers become BigInt; a number of user
 * data (a message's data and meta) stays a JSON number unless the browser
 * would show other digits than were stored, when it keeps its stored text
 * (TarnwickUI.isExact). Characters that hide themselves or reorder text
 * are shown as marks (TarnwickUI.visible). Pool
 * names, paths and every other server text enter the page as text (DOM
 * nodes and textContent), never as markup. No state survives the page, and
 * nothing is fetched from another origin.
 */
"use strict";

(function () {
  var MAX_SEQ = "18446744073709551615";
  var MAX_SEQ_BIG = BigInt(MAX_SEQ);

  // The exact sequence number of a text, or null.
  function sequence(text) {
    if (typeof text !== "string" || !/^[0-9]*$/.test(text)) return null;
    var digits = text.replace(/^0+/, "");
    if (digits.length < 1 || digits.length > 20) return null;
    if (digits.length === 20 && digits > MAX_SEQ) return null;
    return BigInt(digits);
  }

  var TOKEN = /"(?:[^"\\]|\\.)*"|[{}\[\]:,]|-?\d+(?:\.\d+)?(?:[eE][+-]?\d+)?|true|false|null/g;

  // What the walk descends into, by the context of an object's key; "data"
  // is a message's own data and meta, walked whole.
  var DESCEND = {
    root: { pool: "pool", message: "message", pools: "pools", bounds: "bounds", ring: "ring", data: "data", meta: "data" },
    message: { data: "data", meta: "data" },
    pool: { bounds: "bounds", ring: "ring" },
    item: { bounds: "bounds", ring: "ring" }
  };
  var RECORD = {
    root: { seq: true },
    message: { seq: true },
    bounds: { oldest: true, newest: true },
    ring: { first: true }
  };

  // A number of message data that a browser number would not show as it
  // was stored (past 2^53, or written with digits a double drops): it keeps
  // the stored text, which is what every page shows and copies.
  function ExactNumber(text) { this.text = text; }
  ExactNumber.prototype.toString = function () { return this.text; };
  ExactNumber.prototype.valueOf = function () { return Number(this.text); };

  function isExact(value) { return value instanceof ExactNumber; }

  // Whether a number's text is what the browser's number of it shows.
  function roundTrips(text) {
    if (/^-?\d{1,15}$/.test(text)) return text !== "-0";
    return String(JSON.parse(text)) === text;
  }

  // JSON.parse, then the listed sequence numbers as exact integers and the
  // numbers of message data with their stored digits.
  function parseJSON(source) {
    var first = JSON.parse(source);
    var tokens = [];
    var match;
    TOKEN.lastIndex = 0;
    while ((match = TOKEN.exec(source)) !== null) tokens.push({ text: match[0], at: match.index });
    var recorded = [];
    var numbers = [];
    var path = [];
    var i = 0;

    // Walks one value in context `ctx` (null: skipped).
    function value(ctx) {
      var token = tokens[i++];
      if (token.text === "{") {
        if (tokens[i].text === "}") { i++; return; }
        for (;;) {
          var key = JSON.parse(tokens[i++].text);
          i++; // the colon
          var here = tokens[i];
          if (ctx && RECORD[ctx] && RECORD[ctx][key] && /^\d+$/.test(here.text)) {
            recorded.push(here);
            i++;
          } else {
            path.push(key);
            value(ctx === "data" ? "data" : ctx && DESCEND[ctx] ? DESCEND[ctx][key] || null : null);
            path.pop();
          }
          if (tokens[i++].text === "}") return;
        }
      }
      if (token.text === "[") {
        if (tokens[i].text === "]") { i++; return; }
        for (var index = 0; ; index++) {
          path.push(index);
          value(ctx === "pools" ? "item" : ctx === "data" ? "data" : null);
          path.pop();
          if (tokens[i++].text === "]") return;
        }
      }
      if (ctx === "data" && /^-|^\d/.test(token.text) && !roundTrips(token.text)) {
        numbers.push({ path: path.slice(), text: token.text });
      }
    }
    value("root");
    var exact = first;
    if (recorded.length) {
      var text = source;
      for (var r = recorded.length - 1; r >= 0; r--) {
        var t = recorded[r];
        text = text.slice(0, t.at) + '"' + t.text + '"' + text.slice(t.at + t.text.length);
      }
      exact = JSON.parse(text);
      var convert = function (object, key) {
        if (object && typeof object === "object" && typeof object[key] === "string" && /^\d+$/.test(object[key])) {
          object[key] = BigInt(object[key]);
        }
      };
      var convertRecord = function (object) {
        if (!object || typeof object !== "object") return;
        if (object.bounds && typeof object.bounds === "object") {
          convert(object.bounds, "oldest");
          convert(object.bounds, "newest");
        }
        if (object.ring && typeof object.ring === "object") convert(object.ring, "first");
      };
      if (exact && typeof exact === "object" && !Array.isArray(exact)) {
        convert(exact, "seq");
        if (exact.message && typeof exact.message === "object") convert(exact.message, "seq");
        convertRecord(exact);
        convertRecord(exact.pool);
        if (Array.isArray(exact.pools)) exact.pools.forEach(convertRecord);
      }
    }
    numbers.forEach(function (number) {
      var holder = exact;
      for (var k = 0; k < number.path.length - 1; k++) holder = holder[number.path[k]];
      // An own property, so that a key such as "__proto__" stays data.
      Object.defineProperty(holder, number.path[number.path.length - 1],
        { value: new ExactNumber(number.text), writable: true, enumerable: true, configurable: true });
    });
    return exact;
  }

  // JSON text of a parsed reply, like JSON.stringify with `indent` spaces,
  // writing exact integers and stored numbers as bare digits.
  function stringify(value, indent) {
    var step = indent ? " ".repeat(indent) : "";
    function write(v, pad) {
      if (typeof v === "bigint" || isExact(v)) return v.toString();
      if (v === null || typeof v !== "object") return JSON.stringify(v);
      var inner = pad + step;
      var open = step ? "\n" + inner : "";
      var close = step ? "\n" + pad : "";
      var sep = step ? ",\n" + inner : ",";
      if (Array.isArray(v)) {
        if (!v.length) return "[]";
        return "[" + open + v.map(function (item) { return write(item === undefined ? null : item, inner); }).join(sep) + close + "]";
      }
      var keys = Object.keys(v).filter(function (key) { return v[key] !== undefined; });
      if (!keys.length) return "{}";
      return "{" + open + keys.map(function (key) {
        return JSON.stringify(key) + (step ? ": " : ":") + write(v[key], inner);
      }).join(sep) + close + "}";
    }
    return write(value, "");
  }

  // Characters that show nothing or change how what follows them shows:
  // controls, zero-width and direction marks (a joiner between two
  // pictographs is an emoji's own and stays).
  var HIDDEN = /[\u0000-\u0008\u000A-\u001F\u007F-\u009F\u00AD\u034F\u061C\u115F\u1160\u17B4\u17B5\u180B-\u180F\u200B\u200C\u200E\u200F\u2028-\u202E\u2060-\u206F\u3164\uFEFF\uFFA0\uFFF9-\uFFFB]|\u200D(?!\p{Extended_Pictographic})|(?<!\p{Extended_Pictographic}\uFE0F?)\u200D/gu;

  // The text with each such character as a visible mark: a control picture
  // for a C0 control or DEL, else its code point in angle brackets.
  // `breaks`: line breaks stay (for text shown as a block).
  function visible(text, breaks) {
    return String(text).replace(HIDDEN, function (c) {
      var code = c.codePointAt(0);
      if (code === 10 && breaks) return c;
      if (code < 32) return String.fromCharCode(0x2400 + code);
      if (code === 127) return "\u2421";
      return "\u27e8U+" + code.toString(16).toUpperCase().padStart(4, "0") + "\u27e9";
    });
  }

  // The message count of a pool when its newest message was `newest`,
  // from a count taken when it was `bounds.newest` (numbers are dense).
  function countAt(count, bounds, newest) {
    var n = Number(count) || 0;
    if (typeof newest !== "bigint" || !bounds || typeof bounds.newest !== "bigint") return n;
    return Math.max(0, n + Number(newest - bounds.newest));
  }

  // The decimal text of a next sequence number, or null past the last one.
  function cursor(next) {
    var n = BigInt(next);
    if (n > MAX_SEQ_BIG) return null;
    return n.toString();
  }

  // The first sequence number of the last `count` messages of a pool.
  function tailStart(bounds, count) {
    if (!bounds || typeof bounds.newest !== "bigint") return null;
    var floor = typeof bounds.oldest === "bigint" && bounds.oldest > 0n ? bounds.oldest : 1n;
    var start = bounds.newest - BigInt(count) + 1n;
    return start < floor ? floor : start;
  }

  // The message as pretty JSON with its seq as a bare exact number.
  function messageJSON(message) {
    return stringify(message, 2);
  }

  // The sign-in address that brings the reader back here.
  function loginURL() {
    var back = location.pathname + location.search;
    var fragment = location.hash.replace(/^#/, "");
    if (fragment && sequence(fragment) !== null) back += "#" + fragment;
    return "/ui?next=" + encodeURIComponent(back);
  }

  window.TarnwickUI = {
    parseJSON: parseJSON,
    sequence: sequence,
    cursor: cursor,
    tailStart: tailStart,
    messageJSON: messageJSON,
    loginURL: loginURL,
    stringify: stringify,
    isExact: isExact,
    visible: visible,
    countAt: countAt
  };

  // ---- styles -------------------------------------------------------------

  var style = document.createElement("style");
  style.textContent = [
    "@font-face { font-family: 'Inconsolata'; src: url('/ui/assets/inconsolata.woff2') format('woff2');",
    "  font-weight: 200 900; font-display: swap; }",
    "#ui-notice { position: fixed; left: 16px; bottom: 16px; z-index: 50; max-width: min(560px, calc(100vw - 32px));",
    "  font: 13px system-ui, sans-serif; color: #979ca0; background: #162026; border: 1px solid #868b90;",
    "  border-radius: 6px; padding: 8px 12px; overflow-wrap: anywhere; }",
    "#ui-notice[hidden] { display: none; }",
    "#dir { display: inline-flex; align-items: baseline; gap: 6px; max-width: 48ch; background: none; border: 0;",
    "  border-radius: 4px; padding: 3px 6px; color: #979ca0; cursor: pointer; text-align: left; }",
    "#dir[hidden] { display: none; }",
    "#dir:hover, #dir:focus-visible { background: #182228; }",
    "#dir .dir-label { font: 11px system-ui, sans-serif; color: #868b90; }",
    "#dir .dir-path { font: 12px 'Inconsolata', 'Menlo', 'Consolas', monospace; }",
    "#dir .dir-parent { color: #868b90; }",
    "#dir .dir-leaf { color: #979ca0; font-weight: bold; }",
    "#dir.copied { color: #74a78e; }",
    "#dir.copied .dir-leaf { color: #74a78e; }",
    ".ui-icon { width: 12px; height: 12px; vertical-align: -1px; }",
    "#jump-shade { position: fixed; inset: 0; background: #0008; z-index: 60; }",
    "#jump-panel { position: absolute; top: 12vh; left: 50%; transform: translateX(-50%); width: min(440px, calc(100vw - 32px));",
    "  background: #162026; border: 1px solid #2d373e; border-radius: 8px; box-shadow: 0 12px 40px #0009;",
    "  padding: 12px; font: 14px system-ui, sans-serif; color: #979ca0; }",
    "@media (prefers-reduced-motion: no-preference) { #jump-panel { animation: jump-in 0.12s ease-out; } }",
    "@keyframes jump-in { from { opacity: 0; transform: translate(-50%, -8px); } to { opacity: 1; transform: translate(-50%, 0); } }",
    "#jump-input { width: 100%; box-sizing: border-box; background: #0f181e; color: #a4a9ad; border: 1px solid #2d373e;",
    "  border-radius: 5px; padding: 7px 9px; font: 14px 'Inconsolata', 'Menlo', 'Consolas', monospace; }",
    "#jump-list { list-style: none; margin: 8px 0; padding: 0; max-height: 50vh; overflow: auto; }",
    "#jump-list li { padding: 5px 8px; border-radius: 4px; cursor: pointer; overflow-wrap: anywhere;",
    "  font: 14px 'Inconsolata', 'Menlo', 'Consolas', monospace; color: #64a6a8; }",
    "#jump-list li.selected { outline: 1px solid #74a78e; }",
    "#jump-list li mark { background: none; color: #a4a9ad; text-decoration: underline; }",
    "#jump-list li.empty { color: #868b90; cursor: default; font-family: system-ui, sans-serif; }",
    "#jump-keys { font-size: 12px; color: #868b90; }",
    "kbd { font: 11px 'Inconsolata', 'Menlo', 'Consolas', monospace; color: #64a6a8; border: 1px solid #2d373e;",
    "  border-radius: 3px; padding: 0 4px; }"
  ].join("\n");
  document.head.appendChild(style);

  // ---- notice ---------------------------------------------------------------

  var noticeTimer = null;
  function showNotice(text, persistent) {
    var notice = document.getElementById("ui-notice");
    if (!notice) {
      notice = document.createElement("div");
      notice.id = "ui-notice";
      notice.setAttribute("role", "status");
      document.body.appendChild(notice);
    }
    clearTimeout(noticeTimer);
    noticeTimer = null;
    notice.textContent = text || "";
    notice.hidden = !text;
    if (text && !persistent) noticeTimer = setTimeout(function () { notice.hidden = true; }, 8000);
  }
  window.showNotice = showNotice;

  // ---- icons ----------------------------------------------------------------

  var SVG = "http://www.w3.org/2000/svg";
  function icon(kind) {
    var svg = document.createElementNS(SVG, "svg");
    svg.setAttribute("viewBox", "0 0 16 16");
    svg.setAttribute("class", "ui-icon");
    svg.setAttribute("aria-hidden", "true");
    svg.setAttribute("fill", "none");
    svg.setAttribute("stroke", "currentColor");
    svg.setAttribute("stroke-width", "1.5");
    var shapes = kind === "check"
      ? [["path", { d: "M3 8.5l3.2 3L13 4.5", "stroke-linecap": "round", "stroke-linejoin": "round" }]]
      : [["rect", { x: "5.5", y: "5.5", width: "8", height: "8", rx: "1.8" }],
         ["path", { d: "M10.5 3.5v-.7A1.8 1.8 0 0 0 8.7 1H3.3A1.8 1.8 0 0 0 1.5 2.8v5.4a1.8 1.8 0 0 0 1.8 1.8h.7" }]];
    shapes.forEach(function (shape) {
      var el = document.createElementNS(SVG, shape[0]);
      Object.keys(shape[1]).forEach(function (name) { el.setAttribute(name, shape[1][name]); });
      svg.appendChild(el);
    });
    return svg;
  }
  window.TarnwickUI.icon = icon;

  // ---- served directory -------------------------------------------------------

  var shownDirectory = null;
  var dirTimer = null;
  function showDirectory(directory) {
    var button = document.getElementById("dir");
    // A page that hid the button (signed out) shows it again on the next call.
    if (!button || !directory || (directory === shownDirectory && !button.hidden)) return;
    shownDirectory = directory;
    var cut = Math.max(directory.lastIndexOf("/"), directory.lastIndexOf("\\")) + 1;
    var label = document.createElement("span");
    label.className = "dir-label";
    label.textContent = "Serving";
    var path = document.createElement("span");
    path.className = "dir-path";
    var parent = document.createElement("span");
    parent.className = "dir-parent";
    directory.slice(0, cut).split(/(?<=[\/\\])/).forEach(function (part) {
      parent.appendChild(document.createTextNode(part));
      parent.appendChild(document.createElement("wbr"));
    });
    var leaf = document.createElement("span");
    leaf.className = "dir-leaf";
    leaf.textContent = directory.slice(cut);
    path.appendChild(parent);
    path.appendChild(leaf);
    var mark = document.createElement("span");
    mark.className = "dir-mark";
    mark.appendChild(icon("copy"));
    button.replaceChildren(label, path, mark);
    button.title = "Copy " + directory;
    button.setAttribute("aria-label", "Serving " + directory + ". Copy the path");
    button.hidden = false;
    if (!button.dataset.bound) {
      button.dataset.bound = "1";
      button.addEventListener("click", function () {
        var shown = shownDirectory;
        navigator.clipboard.writeText(shown).then(function () {
          button.classList.add("copied");
          mark.replaceChildren(icon("check"));
          clearTimeout(dirTimer);
          dirTimer = setTimeout(function () {
            button.classList.remove("copied");
            button.querySelector(".dir-mark").replaceChildren(icon("copy"));
          }, 1200);
        }, function () {
          showNotice("Could not copy. Copy this path manually: " + shown);
        });
      });
    }
  }
  window.showDirectory = showDirectory;

  // ---- jump to a pool -----------------------------------------------------------

  function typing(target) {
    if (!target || !target.tagName) return false;
    var tag = target.tagName.toLowerCase();
    return tag === "input" || tag === "textarea" || tag === "select" || target.isContentEditable;
  }

  function dialogOpen() {
    return document.getElementById("jump-shade") !== null || document.querySelector("dialog[open]") !== null;
  }

  function openJump() {
    var shade = document.createElement("div");
    shade.id = "jump-shade";
    var panel = document.createElement("div");
    panel.id = "jump-panel";
    panel.setAttribute("role", "dialog");
    panel.setAttribute("aria-modal", "true");
    panel.setAttribute("aria-label", "Jump to a pool");
    var input = document.createElement("input");
    input.id = "jump-input";
    input.type = "text";
    input.placeholder = "Jump to a pool";
    input.setAttribute("aria-label", "Pool name");
    input.autocomplete = "off";
    input.spellcheck = false;
    var list = document.createElement("ul");
    list.id = "jump-list";
    list.setAttribute("role", "listbox");
    var keys = document.createElement("div");
    keys.id = "jump-keys";
    [["kbd", "↑"], ["", " "], ["kbd", "↓"], ["", " to choose · "], ["kbd", "Enter"], ["", " to open · "],
     ["kbd", "Esc"], ["", " to close"]].forEach(function (part) {
      if (part[0]) {
        var k = document.createElement("kbd");
        k.textContent = part[1];
        keys.appendChild(k);
      } else {
        keys.appendChild(document.createTextNode(part[1]));
      }
    });
    panel.append(input, list, keys);
    shade.appendChild(panel);
    document.body.appendChild(shade);
    input.focus();

    var names = [];
    var matches = [];
    var selected = 0;
    var loaded = false;

    function close() { shade.remove(); }
    function open(name) { location.href = "/ui/pools/" + encodeURIComponent(name); }
    function draw() {
      var needle = input.value.trim().toLowerCase();
      matches = names.filter(function (name) { return name.toLowerCase().indexOf(needle) !== -1; });
      if (selected >= matches.length) selected = Math.max(0, matches.length - 1);
      var items = matches.map(function (name, index) {
        var li = document.createElement("li");
        li.setAttribute("role", "option");
        var at = needle ? name.toLowerCase().indexOf(needle) : -1;
        if (at >= 0) {
          var hit = document.createElement("mark");
          hit.textContent = name.slice(at, at + needle.length);
          li.append(document.createTextNode(name.slice(0, at)), hit, document.createTextNode(name.slice(at + needle.length)));
        } else {
          li.textContent = name;
        }
        if (index === selected) {
          li.className = "selected";
          li.setAttribute("aria-selected", "true");
        }
        li.addEventListener("click", function () { open(name); });
        return li;
      });
      if (items.length === 0 && loaded) {
        var empty = document.createElement("li");
        empty.className = "empty";
        empty.textContent = names.length ? "No pool matches." : "No pools.";
        items.push(empty);
      }
      list.replaceChildren.apply(list, items);
      var chosen = list.querySelector("li.selected");
      if (chosen) chosen.scrollIntoView({ block: "nearest" });
    }
    input.addEventListener("input", function () { selected = 0; draw(); });
    input.addEventListener("keydown", function (event) {
      if (event.key === "ArrowDown") {
        event.preventDefault();
        selected = Math.min(selected + 1, Math.max(0, matches.length - 1));
        draw();
      } else if (event.key === "ArrowUp") {
        event.preventDefault();
        selected = Math.max(selected - 1, 0);
        draw();
      } else if (event.key === "Enter") {
        event.preventDefault();
        if (matches[selected] !== undefined) open(matches[selected]);
      } else if (event.key === "Escape") {
        event.preventDefault();
        close();
      }
    });
    shade.addEventListener("click", function (event) { if (event.target === shade) close(); });

    fetch("/v0/ui/pools", { cache: "no-store" })
      .then(function (reply) { return reply.ok ? reply.text() : Promise.reject(new Error(String(reply.status))); })
      .then(function (text) {
        var snapshot = parseJSON(text);
        names = (snapshot.pools || []).map(function (pool) { return String(pool.name); });
        names.sort(function (a, b) { return a.localeCompare(b); });
      })
      .catch(function () { names = []; })
      .then(function () { loaded = true; draw(); });
    draw();
  }

  document.addEventListener("keydown", function (event) {
    if (event.key !== "g" || event.metaKey || event.ctrlKey || event.altKey) return;
    if (dialogOpen() || typing(event.target)) return;
    event.preventDefault();
    openJump();
  });
  window.TarnwickUI.openJump = openJump;
})();
