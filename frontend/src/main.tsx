import { render } from "preact";
import "./styles.css";
import { MailApp } from "./app/MailApp";
import { followShellLinks } from "./lib/followLink";

followShellLinks();

const root = document.getElementById("root");
if (root) render(<MailApp />, root);
