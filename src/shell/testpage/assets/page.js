// The shell's own test page: one call through the command bridge, its answer shown.
const out = document.getElementById("accounts");
const invoke = (cmd, args) => window.__LUMENPOST__.invoke(cmd, args);
window.lumenpost = { invoke };
if (window.__LUMENPOST__) {
  invoke("accounts_list").then(
    (value) => { out.textContent = JSON.stringify(value); },
    (error) => { out.textContent = "error: " + JSON.stringify(error); });
} else {
  out.textContent = "no bridge";
}
