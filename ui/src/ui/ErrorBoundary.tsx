// A column that throws shows what went wrong and three ways out, and
// reports the error to the crash reporter.
import { Component, type ErrorInfo, type ReactNode } from "react";
import { useTranslation } from "react-i18next";
import { queryClient } from "../api/queryClient";
import { reportColumnError } from "../crash/crashReporting";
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

// `column` names the column in reports.
export class ErrorBoundary extends Component<{ column: string; children: ReactNode }, State> {
  state: State = { error: null };

  static getDerivedStateFromError(error: unknown): State {
    return { error: error instanceof Error ? error : new Error(String(error)) };
  }

  componentDidCatch(error: unknown, info: ErrorInfo) {
    console.error("[ui] column failed:", error);
    reportColumnError(this.props.column, error, info.componentStack);
  }

  render() {
    if (this.state.error) return <Fallback error={this.state.error} retry={() => this.setState({ error: null })} />;
    return this.props.children;
  }
}
