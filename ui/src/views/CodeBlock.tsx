// Pre-formatted text that wraps and breaks anywhere: bodies, sources and reports.
export function CodeBlock({ text }: { text: string }) {
  return <pre class="code-block">{text}</pre>;
}
