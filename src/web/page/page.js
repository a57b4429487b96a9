// The web page of Dorvane: the drives, the device and the disk library, over the JSON API of
// the same program and its WebSocket of changes. Plain JavaScript; nothing is loaded from
// elsewhere.
"use strict";

const DRIVES = 4;
const RECONNECT_MS = 2000;
const BLINK_MS = 150;

const state = { drives: [], device: {}, served: [], library: false, disks: [] };
let events = null;
let connected = false;

const $ = (id) => document.getElementById(id);

function element(tag, attributes, ...children) {
  const made = document.createElement(tag);
  for (const [key, value] of Object.entries(attributes || {})) {
    if (key === "class") made.className = value;
    else if (key.startsWith("on")) made.addEventListener(key.slice(2), value);
    else if (value !== false && value !== undefined) made.setAttribute(key, value === true ? "" : value);
  }
  for (const child of children) {
    if (child !== null && child !== undefined)
      made.append(typeof child === "string" ? document.createTextNode(child) : child);
  }
  return made;
}

function showMessage(text) {
  $("message-text").textContent = text;
  $("message").hidden = !text;
}

function shortName(file) {
  return file ? file.slice(file.lastIndexOf("/") + 1) : "";
}

// A change, as the API takes it: POST with a JSON body. The reply's refusal (409) or error (400)
// is shown as it is given; the question of a waiting journal is asked.
async function change(route, body) {
  let reply;
  try {
    reply = await fetch("/api/" + route, {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(body),
      credentials: "same-origin",
    });
  } catch (error) {
    showMessage("Dorvane did not answer: " + error.message);
    return null;
  }
  const answer = await reply.json().catch(() => ({}));
  if (reply.status === 401) {
    askForToken();
    return null;
  }
  if (reply.ok) {
    showMessage("");
    return answer;
  }
  if (answer.question) {
    askJournal(answer.question, route, body);
    return null;
  }
  showMessage(answer.refused || answer.error || ("HTTP " + reply.status));
  return null;
}

function ask(text, more, buttons) {
  $("question-text").textContent = text;
  $("question-more").textContent = more || "";
  const row = $("question-buttons");
  row.replaceChildren();
  for (const [caption, action, plain] of buttons) {
    row.append(element("button", {
      type: "button",
      class: plain ? "plain" : "",
      onclick: () => { $("question").hidden = true; if (action) action(); },
    }, caption));
  }
  $("question").hidden = false;
  row.firstChild.focus();
}

function askJournal(question, route, body) {
  // The window's question: its first line, and "Restore them into the loaded image?".
  const split = question.indexOf(" Restore them");
  ask(question.slice(0, split), question.slice(split + 1), [
    ["Restore", () => change(route, Object.assign({}, body, { journal: "restore" })).then(refreshLibrary)],
    ["Discard", () => change(route, Object.assign({}, body, { journal: "discard" })).then(refreshLibrary), true],
  ]);
}

// What is on a disk: its file system, label and files, each downloaded as it is copied out.
async function showFiles(title, listRoute, fileRoute) {
  let reply;
  try {
    reply = await fetch("/api/" + listRoute, { credentials: "same-origin" });
  } catch (error) {
    showMessage("Dorvane did not answer: " + error.message);
    return;
  }
  const answer = await reply.json().catch(() => ({}));
  if (!reply.ok) {
    showMessage(answer.refused || answer.error || ("HTTP " + reply.status));
    return;
  }
  const listing = answer.result.listing;
  const lines = answer.result.text.split("\n");
  const table = element("div", { class: "files" });
  for (const file of listing.files) {
    const name = file.extension ? file.name + "." + file.extension : file.name;
    const query = "name=" + encodeURIComponent(name) + "&user=" + (file.user || 0);
    table.append(element("div", { class: "file-row" },
      element("span", { class: "name" }, name + (file.user ? " (user " + file.user + ")" : "")),
      element("span", { class: "about" },
              file.sectors !== undefined ? (file.sectors === null ? "size unknown" : file.sectors + " sectors")
                                         : (file.records === null ? "size unknown" : file.records + " records")),
      element("a", { href: fileRoute + query, download: name }, "Download"),
      element("a", { href: fileRoute + query + "&text=true", download: name }, "as text")));
  }
  $("files-title").textContent = title;
  $("files-heading").textContent = lines[0] || "";
  $("files-problems").textContent = lines.filter((line) => line.startsWith("problem: ")).join("\n");
  $("files-list").replaceChildren(table);
  $("files").hidden = false;
}

function unload(drive) {
  const unsaved = state.drives[drive].unsaved || 0;
  if (unsaved === 0) {
    change("unload", { drive }).then(refreshLibrary);
    return;
  }
  ask("Save any changes before unloading PC" + drive + "?",
      "Be sure to dismount from Heath computer", [
        ["Save", () => change("unload", { drive, unsaved: "save" }).then(refreshLibrary)],
        ["Discard", () => change("unload", { drive, unsaved: "discard" }).then(refreshLibrary), true],
        ["Cancel", null, true],
      ]);
}

function driveCard(drive) {
  const card = element("article", { class: "card", id: "drive" + drive, "aria-label": "PC" + drive + ":" },
    element("h3", {}, element("span", { class: "light", id: "light" + drive, title: "Activity" }),
            "PC" + drive + ":"),
    element("div", { class: "label" }),
    element("div", { class: "file" }),
    element("div", { class: "facts" },
            element("span", { class: "sectors" }), " · ", element("span", { class: "unsaved" })),
    element("label", { class: "switch" },
            element("input", { type: "checkbox", class: "protect",
                               onchange: (event) => change("protect", { drive, on: event.target.checked }) }),
            "Write-protect"),
    element("div", { class: "row" },
            element("button", { type: "button", class: "save", onclick: () => change("save", { drive }) }, "Save"),
            element("button", { type: "button", class: "unload plain", onclick: () => unload(drive) }, "Unload"),
            element("a", { class: "download", href: "/api/drive/" + drive + "/image" }, "Download"),
            element("button", { type: "button", class: "files-button plain",
                                onclick: () => showFiles("PC" + drive + ":", "drive/" + drive + "/files",
                                                         "/api/drive/" + drive + "/file?") }, "Files")),
    element("div", { class: "row loadrow" },
            element("select", { class: "pick", "aria-label": "Disk to load into PC" + drive }),
            element("button", { type: "button", class: "load",
                                onclick: () => {
                                  const name = card.querySelector(".pick").value;
                                  if (name) change("load", { drive, name }).then(refreshLibrary);
                                } }, "Load")));
  return card;
}

function showDrive(drive) {
  const info = state.drives[drive] || {};
  const card = $("drive" + drive);
  const loaded = info.state === "loaded";
  card.querySelector(".label").textContent =
    loaded ? (info.label ? "“" + info.label + "”" : "(no label)") : (info.state === "empty" ? "Empty" : "Not loaded");
  card.querySelector(".file").textContent = info.file || "";
  card.querySelector(".file").title = info.file || "";
  card.querySelector(".sectors").textContent = loaded ? info.sectors + " sectors" : "—";
  card.querySelector(".unsaved").textContent = (info.unsaved || 0) + " unsaved";
  card.querySelector(".unsaved").classList.toggle("some", (info.unsaved || 0) > 0);
  card.querySelector(".protect").checked = !!info.protected;
  card.querySelector(".save").disabled = !loaded;
  card.querySelector(".files-button").disabled = !loaded;
  card.querySelector(".unload").disabled = info.state === "empty";
  const download = card.querySelector(".download");
  download.hidden = !loaded;
  download.setAttribute("download", shortName(info.file));
  card.querySelector(".loadrow").hidden = !state.library;
}

function showDevice() {
  const device = state.device || {};
  $("device-state").textContent = device.state || (device.serial ? device.serial : "none");
}

function showDisks() {
  const list = $("disks");
  list.replaceChildren();
  if (state.disks.length === 0)
    list.append(element("p", { class: "empty" }, "No disks in the library yet."));
  for (const disk of state.disks) {
    const pick = element("select", { "aria-label": "Drive for " + disk.name },
      ...Array.from({ length: DRIVES }, (_, drive) => element("option", { value: drive }, "PC" + drive)));
    list.append(element("div", { class: "disk", "data-name": disk.name },
      element("div", {},
        element("div", { class: "name" }, disk.name),
        element("div", { class: "about" },
          (disk.label ? "“" + disk.label + "”, " : "") + disk.size.toLocaleString("en") + " bytes, volume " +
          disk.volume + ", " + disk.sectors + " sectors" +
          (disk.drive >= 0 ? " · in PC" + disk.drive : ""))),
      element("div", { class: "row" }, pick,
        element("button", { type: "button",
                            onclick: () => change("load", { drive: Number(pick.value), name: disk.name }).then(refreshLibrary) },
                "Load"),
        element("a", { href: "/api/library/disk?name=" + encodeURIComponent(disk.name), download: disk.name },
                "Download"),
        element("button", { type: "button", class: "plain",
                            onclick: () => showFiles(disk.name, "library/files?disk=" + encodeURIComponent(disk.name),
                                                     "/api/library/file?disk=" + encodeURIComponent(disk.name) + "&") },
                "Files"))));
  }
  for (let drive = 0; drive < DRIVES; ++drive) {
    const select = $("drive" + drive).querySelector(".pick");
    const chosen = select.value;
    select.replaceChildren(...state.disks.map((disk) => element("option", { value: disk.name }, disk.name)));
    if (state.disks.some((disk) => disk.name === chosen)) select.value = chosen;
  }
}

function blink(drive, write) {
  const light = $("light" + drive);
  light.classList.toggle("write", write);
  light.classList.add("on");
  clearTimeout(light.blinkTimer);
  light.blinkTimer = setTimeout(() => light.classList.remove("on"), BLINK_MS);
}

function showServed(served) {
  for (let drive = 0; drive < DRIVES; ++drive) {
    const before = state.served[drive] || { reads: 0, writes: 0 };
    const now = served[drive] || before;
    if (now.writes !== before.writes) blink(drive, true);
    else if (now.reads !== before.reads) blink(drive, false);
  }
  state.served = served;
}

function showStatus(status) {
  state.drives = status.drives || [];
  state.device = status.device || {};
  state.served = status.served || [];
  if (status.library !== undefined) state.library = status.library;
  $("library").hidden = !state.library;
  for (let drive = 0; drive < DRIVES; ++drive) showDrive(drive);
  showDevice();
}

async function getJson(route) {
  const reply = await fetch("/api/" + route, { credentials: "same-origin" });
  if (reply.status === 401) {
    askForToken();
    throw new Error("token");
  }
  return reply.json();
}

async function refreshLibrary() {
  if (!state.library) return;
  try {
    state.disks = (await getJson("library")).disks || [];
    showDisks();
  } catch (error) { /* shown by the connection line */ }
}

async function refreshDevices() {
  try {
    const devices = (await getJson("devices")).devices || [];
    $("device-list").replaceChildren(...devices.map((device) =>
      element("option", { value: device.serial }, device.serial + (device.open ? " (open)" : ""))));
    if (devices.length === 0)
      $("device-list").append(element("option", { value: "" }, "no FTDI device is attached"));
  } catch (error) { /* shown by the connection line */ }
}

function askForToken() {
  $("login").hidden = false;
  $("main").hidden = true;
  setConnection("The access token is needed.", true);
}

function setConnection(text, waiting) {
  $("connection").textContent = text;
  $("connection").classList.toggle("waiting", waiting);
}

async function connect() {
  let status;
  try {
    status = await getJson("state");
  } catch (error) {
    if (error.message !== "token") waitForDorvane();
    return;
  }
  $("login").hidden = true;
  $("main").hidden = false;
  showStatus(status);
  refreshLibrary();
  refreshDevices();
  events = new WebSocket((location.protocol === "https:" ? "wss://" : "ws://") + location.host + "/api/events");
  events.onopen = () => { connected = true; setConnection("Connected to Dorvane.", false); };
  events.onmessage = (message) => {
    const event = JSON.parse(message.data);
    if (event.event === "status") {
      showStatus(Object.assign({ library: state.library }, event));
    } else if (event.event === "drive") {
      const before = state.drives[event.drive] || {};
      state.drives[event.drive] = event;
      showDrive(event.drive);
      if (before.file !== event.file || before.state !== event.state) refreshLibrary();
    } else if (event.event === "device") {
      state.device = event;
      showDevice();
      refreshDevices();
    } else if (event.event === "served") {
      showServed(event.drives || []);
    }
  };
  events.onclose = () => { events = null; connected = false; waitForDorvane(); };
}

function waitForDorvane() {
  setConnection("Dorvane is not answering: trying again…", true);
  setTimeout(connect, RECONNECT_MS);
}

function start() {
  const drives = $("drives");
  for (let drive = 0; drive < DRIVES; ++drive) drives.append(driveCard(drive));
  $("message-close").addEventListener("click", () => showMessage(""));
  $("files-close").addEventListener("click", () => { $("files").hidden = true; });
  $("device-open").addEventListener("click", () => {
    const which = $("device-list").value;
    if (which) change("device", { which });
  });
  $("device-close").addEventListener("click", () => change("device", { which: "close" }));
  $("device-refresh").addEventListener("click", refreshDevices);
  $("login-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const reply = await fetch("/api/login", {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify({ token: $("login-token").value.trim() }),
      credentials: "same-origin",
    }).catch(() => null);
    if (reply && reply.ok) {
      $("login-token").value = "";
      connect();
    } else {
      setConnection("That token is not this Dorvane's.", true);
    }
  });
  $("upload-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const file = $("upload-file").files[0];
    if (!file) return;
    const query = "name=" + encodeURIComponent(file.name) + ($("upload-overwrite").checked ? "&overwrite=true" : "");
    const reply = await fetch("/api/upload?" + query, {
      method: "POST",
      headers: { "Content-Type": "application/octet-stream" },
      body: file,
      credentials: "same-origin",
    }).catch((error) => ({ ok: false, json: async () => ({ error: error.message }) }));
    const answer = await reply.json().catch(() => ({}));
    showMessage(reply.ok ? "" : (answer.refused || answer.error || "The upload failed."));
    refreshLibrary();
  });
  $("blank-form").addEventListener("submit", async (event) => {
    event.preventDefault();
    const name = $("blank-name").value.trim();
    if (await change("new-blank", { name, size: $("blank-size").value })) $("blank-name").value = "";
    refreshLibrary();
  });
  connect();
}

document.addEventListener("DOMContentLoaded", start);
