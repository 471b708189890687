// The shell's own test page: one call through the command bridge, its answer shown.
const out = document.getElementById("accounts");
async function invoke(cmd, args) {
  const reply = await window.webkit.messageHandlers.lumenpost.postMessage({ cmd, args: args ?? {} });
  if (reply.ok) return reply.value;
  throw reply.error;
}
window.lumenpost = { invoke };
if (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.lumenpost) {
  invoke("accounts_list").then(
    (value) => { out.textContent = JSON.stringify(value); },
    (error) => { out.textContent = "error: " + JSON.stringify(error); });
} else {
  out.textContent = "no bridge";
}
