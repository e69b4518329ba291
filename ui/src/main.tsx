// The page's entry: render App into the host document's root container.
import { render } from "preact";
import { bridge } from "./bridge";
import { browserThemeEnv } from "./theme";
import { App } from "./views/App";
import "./styles.css";

render(<App bridge={bridge} env={browserThemeEnv()} />, document.getElementById("root")!);
