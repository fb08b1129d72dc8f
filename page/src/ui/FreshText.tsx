/**
 * A text that changes in place while the page sits on screen (a countdown, a
 * clock). Each new text is drawn in a new node instead of editing the old one:
 * WebKitGTK keeps its display link running, a frame every vertical blank, for
 * about a second after a text node's data is edited, but not after the node is
 * replaced. A countdown that edits its text every second would keep the web view
 * drawing frames without pause.
 */
export function FreshText({ text }: { text: string }) {
  return <span key={text}>{text}</span>;
}
