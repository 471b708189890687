import { useEffect, useRef, useState } from "preact/hooks";
import { commandApi } from "../lib/api";
import { addressSet, completeAddressToken, lastAddressToken } from "../lib/addresses";

export interface ContactSuggestion {
  id: string;
  displayName: string;
  addresses: string[];
}

export const SUGGEST_PAUSE_MS = 120;
let inputIds = 0;

const fresh = (c: ContactSuggestion, present: Set<string>) => c.addresses.filter((a) => !present.has(a.toLowerCase()));

// An address-list field that offers local contacts for the address being typed.
export function RecipientInput(props: {
  placeholder: string;
  value: string;
  onChange: (value: string) => void;
  required?: boolean;
  inputRef?: (el: HTMLInputElement | null) => void;
}) {
  const [focused, setFocused] = useState(false);
  const [suggestions, setSuggestions] = useState<ContactSuggestion[]>([]);
  const [highlight, setHighlight] = useState(0);
  const latest = useRef(0);
  const blurTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const id = useRef(`recipients-${++inputIds}`).current;

  useEffect(() => {
    const token = lastAddressToken(props.value);
    if (!focused || token.length < 2) {
      latest.current++;
      setSuggestions([]);
      return;
    }
    const mine = ++latest.current;
    const text = props.value;
    const timer = setTimeout(() => {
      commandApi
        .contactsAutocomplete(token)
        .then((answer) => {
          if (mine !== latest.current) return;
          const present = addressSet(text);
          const list = ((answer ?? []) as ContactSuggestion[]).filter((c) => fresh(c, present).length > 0);
          setSuggestions(list);
          setHighlight(0);
        })
        .catch(() => {
          if (mine === latest.current) setSuggestions([]);
        });
    }, SUGGEST_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [props.value, focused]);

  useEffect(() => () => clearTimeout(blurTimer.current), []);

  function choose(c: ContactSuggestion) {
    const address = fresh(c, addressSet(props.value))[0] ?? c.addresses[0] ?? "";
    latest.current++;
    setSuggestions([]);
    props.onChange(completeAddressToken(props.value, address));
  }

  function onKeyDown(e: KeyboardEvent) {
    if (suggestions.length === 0) return;
    if (e.key === "ArrowDown") setHighlight((h) => Math.min(suggestions.length - 1, h + 1));
    else if (e.key === "ArrowUp") setHighlight((h) => Math.max(0, h - 1));
    else if (e.key === "Enter" || e.key === "Tab") choose(suggestions[Math.min(highlight, suggestions.length - 1)]);
    else if (e.key === "Escape") {
      latest.current++;
      setSuggestions([]);
    } else return;
    e.preventDefault();
    e.stopPropagation();
  }

  const shown = suggestions.length > 0;
  return (
    <div class="recipient-input">
      <input ref={props.inputRef} class="field" type="text" placeholder={props.placeholder} aria-label={props.placeholder}
        value={props.value} required={props.required} autocomplete="off" spellcheck={false}
        role="combobox" aria-autocomplete="list" aria-expanded={shown} aria-controls={shown ? `${id}-list` : undefined}
        aria-activedescendant={shown ? `${id}-opt-${highlight}` : undefined}
        onInput={(e) => props.onChange((e.target as HTMLInputElement).value)}
        onFocus={() => {
          clearTimeout(blurTimer.current);
          setFocused(true);
        }}
        onBlur={() => {
          clearTimeout(blurTimer.current);
          blurTimer.current = setTimeout(() => setFocused(false), SUGGEST_PAUSE_MS);
        }}
        onKeyDown={onKeyDown} />
      {shown && (
        <ul id={`${id}-list`} role="listbox" class="suggestions" aria-label={`Suggestions for ${props.placeholder}`}>
          {suggestions.map((c, i) => (
            <li key={c.id} id={`${id}-opt-${i}`} role="option" aria-selected={i === highlight} class={`suggestion${i === highlight ? " active" : ""}`}
              onMouseDown={(e) => e.preventDefault()} onClick={() => choose(c)}>
              <span class="suggestion-name">{c.displayName}</span>
              <span class="small muted">{c.addresses.join(", ")}</span>
            </li>
          ))}
        </ul>
      )}
    </div>
  );
}
