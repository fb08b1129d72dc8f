import { fireEvent, render, screen } from "@testing-library/react";
import { useState } from "react";
import { describe, expect, it, vi } from "vitest";
import { Button, ConfirmDialog, EmptyState, Modal, Switch, textInputClass } from "../../src/ui";

describe("Button", () => {
  it("while loading drops its icon for the spinner, cannot be pressed and says it is busy", () => {
    const onClick = vi.fn();
    const { rerender } = render(
      <Button icon={<i data-testid="icon" />} loading onClick={onClick} type="submit" data-x="y">
        Desa
      </Button>,
    );
    const button = screen.getByRole("button", { name: "Desa" });
    expect(button).toHaveProperty("disabled", true);
    expect(button.getAttribute("aria-busy")).toBe("true");
    expect(button.getAttribute("type")).toBe("submit");
    expect(button.getAttribute("data-x")).toBe("y");
    expect(screen.queryByTestId("icon")).toBeNull();
    expect(button.querySelector("svg.animate-spin")).not.toBeNull();
    fireEvent.click(button);
    expect(onClick).not.toHaveBeenCalled();

    rerender(<Button icon={<i data-testid="icon" />} onClick={onClick}>Desa</Button>);
    expect(button.hasAttribute("aria-busy")).toBe(false);
    expect(button.hasAttribute("type")).toBe(false);
    expect(screen.getByTestId("icon")).toBeTruthy();
    fireEvent.click(button);
    expect(onClick).toHaveBeenCalledTimes(1);
  });

  it.each([
    ["primary", "bg-accent"],
    ["secondary", "border-line-strong"],
    ["danger", "bg-tone-danger-bg"],
    ["ghost", "text-body"],
  ] as const)("%s keeps its colours when disabled", (variant, colour) => {
    render(<Button variant={variant} disabled className="w-full">x</Button>);
    const className = screen.getByRole("button").className;
    expect(className).toContain(colour);
    expect(className).toContain("disabled:opacity-55");
    expect(className.endsWith(" w-full")).toBe(true);
  });
});

describe("Switch", () => {
  it("reports presses and shows only what it is given", () => {
    const onChange = vi.fn();
    render(<Switch checked={false} onChange={onChange} aria-label="Inicia amb la sessió" />);
    const sw = screen.getByRole("switch", { name: "Inicia amb la sessió" });
    expect(sw.getAttribute("type")).toBe("button");
    fireEvent.click(sw);
    expect(onChange).toHaveBeenCalledTimes(1);
    expect(sw.getAttribute("aria-checked")).toBe("false");
  });

  it("is flipped by its caller", () => {
    function Owner() {
      const [on, setOn] = useState(false);
      return <Switch checked={on} onChange={() => setOn(!on)} aria-label="s" />;
    }
    render(<Owner />);
    fireEvent.click(screen.getByRole("switch"));
    expect(screen.getByRole("switch").getAttribute("aria-checked")).toBe("true");
  });
});

describe("Modal", () => {
  function Page({ dismissDisabled = false }: { dismissDisabled?: boolean }) {
    const [open, setOpen] = useState(false);
    const [tick, setTick] = useState(0);
    return (
      <>
        <button onClick={() => setOpen(true)}>obre</button>
        <span>{tick}</span>
        <Modal
          open={open}
          onClose={() => setOpen(false)}
          title="Títol"
          dismissDisabled={dismissDisabled}
          footer={<button onClick={() => setTick(tick + 1)}>redibuixa</button>}
        >
          <p>cos</p>
          <input aria-label="camp" />
        </Modal>
      </>
    );
  }

  it("moves focus in on opening and back on closing, also after a redraw behind it", () => {
    render(<Page />);
    const opener = screen.getByRole("button", { name: "obre" });
    opener.focus();
    fireEvent.click(opener);
    const dialog = screen.getByRole("dialog", { name: "Títol" });
    expect(dialog.getAttribute("aria-modal")).toBe("true");
    // The first focusable element of the panel in document order: the body's input, before the footer.
    expect(document.activeElement).toBe(screen.getByLabelText("camp"));
    fireEvent.click(screen.getByRole("button", { name: "redibuixa" }));
    fireEvent.keyDown(window, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(document.activeElement).toBe(opener);
  });

  it("ignores Escape and the backdrop while dismissing is disabled, and obeys them again after", () => {
    const { rerender } = render(<Page dismissDisabled />);
    fireEvent.click(screen.getByRole("button", { name: "obre" }));
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(document.querySelector("[data-modal-backdrop]")!);
    expect(screen.getByRole("dialog")).toBeTruthy();
    rerender(<Page />);
    fireEvent.click(document.querySelector("[data-modal-backdrop]")!);
    expect(screen.queryByRole("dialog")).toBeNull();
  });

  it("draws nothing and listens to nothing while closed", () => {
    const onClose = vi.fn();
    render(<Modal open={false} onClose={onClose} title="t" />);
    fireEvent.keyDown(window, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    expect(document.body.querySelector("[role=dialog]")).toBeNull();
  });
});

describe("ConfirmDialog", () => {
  it("focuses cancel first, and while loading cannot be dismissed and spins its confirm button", () => {
    const onClose = vi.fn();
    const onConfirm = vi.fn();
    const { rerender } = render(
      <ConfirmDialog open onClose={onClose} onConfirm={onConfirm} title="Vols eliminar «a.pdf»?" description="S’eliminaran." confirmLabel="Elimina" cancelLabel="Cancel·la" />,
    );
    expect(document.activeElement).toBe(screen.getByRole("button", { name: "Cancel·la" }));
    expect(screen.getByRole("button", { name: "Elimina" }).className).toContain("bg-tone-danger-bg");
    fireEvent.click(screen.getByRole("button", { name: "Elimina" }));
    expect(onConfirm).toHaveBeenCalledTimes(1);

    rerender(
      <ConfirmDialog open loading onClose={onClose} onConfirm={onConfirm} title="t" confirmLabel="Elimina" cancelLabel="Cancel·la" />,
    );
    fireEvent.keyDown(window, { key: "Escape" });
    fireEvent.click(document.querySelector("[data-modal-backdrop]")!);
    fireEvent.click(screen.getByRole("button", { name: "Cancel·la" }));
    expect(onClose).not.toHaveBeenCalled();
    const confirm = screen.getByRole("button", { name: "Elimina" });
    expect(confirm.getAttribute("aria-busy")).toBe("true");
    expect(confirm.querySelector("svg")).not.toBeNull();
  });

  it("uses the primary style when asked", () => {
    render(<ConfirmDialog open variant="primary" onClose={vi.fn()} onConfirm={vi.fn()} title="t" confirmLabel="Envia ara" cancelLabel="Cancel·la" />);
    expect(screen.getByRole("button", { name: "Envia ara" }).className).toContain("bg-accent");
  });
});

describe("EmptyState and text inputs", () => {
  it("draws only what it is given", () => {
    const { container } = render(<EmptyState title="Aquesta carpeta és buida" />);
    expect(container.textContent).toBe("Aquesta carpeta és buida");
    expect(container.querySelectorAll("p")).toHaveLength(1);
  });

  it("gives text inputs the accent border instead of a focus ring", () => {
    expect(textInputClass).toContain("focus:border-accent");
    expect(textInputClass).toContain("focus:outline-none");
  });
});
