import { render } from "preact";
import "./styles.css";
import { MailApp } from "./app/MailApp";

const root = document.getElementById("root");
if (root) render(<MailApp />, root);
