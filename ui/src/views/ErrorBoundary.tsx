// Keeps a fault in one part of the page to that part: the rest stays usable, the part says what
// happened and can be drawn again.
import { Component, type ComponentChildren } from "preact";

interface Props {
  /** What the part is, for the message: "message list". */
  part: string;
  children: ComponentChildren;
}

export class ErrorBoundary extends Component<Props, { error: unknown }> {
  override state = { error: null as unknown };

  static override getDerivedStateFromError(error: unknown) {
    return { error };
  }

  override componentDidCatch(error: unknown) {
    console.error(`The ${this.props.part} failed to draw:`, error);
  }

  override render() {
    if (this.state.error === null) return this.props.children;
    return (
      <div class="part-failed" role="alert">
        <div class="part-failed-title">The {this.props.part} could not be shown</div>
        <div class="part-failed-detail mono">{String(this.state.error)}</div>
        <button type="button" class="action-button" onClick={() => this.setState({ error: null })}>
          Try again
        </button>
      </div>
    );
  }
}
