// A column that throws shows what went wrong and three ways out.
import { Component, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { queryClient } from "../api/queryClient";
import { useSelection } from "../state/selection";

interface State {
  error: Error | null;
}

function Fallback({ error, retry }: { error: Error; retry: () => void }) {
  const { t } = useTranslation();
  return (
    <div className="error-panel" role="alert">
      <strong>{t("errors.somethingWrong")}</strong>
      <span style={{ color: "var(--text-muted)" }}>{error.message || t("errors.unexpected")}</span>
      <div className="actions">
        <button className="btn small" onClick={retry}>
          {t("errors.retry")}
        </button>
        <button
          className="btn small"
          onClick={() => {
            useSelection.getState().reset();
            retry();
          }}
        >
          {t("errors.resetSelection")}
        </button>
        <button
          className="btn small"
          onClick={() => {
            queryClient.clear();
            retry();
          }}
        >
          {t("errors.resetQueryCache")}
        </button>
      </div>
    </div>
  );
}

export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown) {
    console.error("[ui] column failed:", error);
  }

  render() {
    if (this.state.error) return <Fallback error={this.state.error} retry={() => this.setState({ error: null })} />;
    return this.props.children;
  }
}
