// Records every shell event the tests care about, so that they can read them back.
const shell = window.__TESSERA__;
window.received = [];
const log = document.getElementById("log");
const names = [
  "test-event", "tessera://close-preview", "tessera://window-created", "tessera://window-destroyed",
  "tessera://drag-enter", "tessera://drag-over", "tessera://drag-drop", "tessera://drag-leave",
];
window.listening = Promise.all(
  names.map((n) =>
    shell.listen(n, (e) => {
      window.received.push({ event: e.event, payload: e.payload });
      const li = document.createElement("li");
      li.textContent = e.event + " " + JSON.stringify(e.payload);
      log.appendChild(li);
    }),
  ),
).then(() => {
  document.getElementById("status").textContent = "ready in window " + shell.label;
  return true;
});
