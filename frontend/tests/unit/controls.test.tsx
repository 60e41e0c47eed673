import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fake } from './fakeShell';
import { img } from './harness';
import { ImageList } from '@/shared/ImageList';
import { OptionRow } from '@/shared/OptionRow';
import { PresetsGroup } from '@/shared/PresetsGroup';
import { SavedPopup } from '@/shared/SavedPopup';
import { SpinRow } from '@/shared/SpinRow';
import { XyGroup } from '@/shared/XyGroup';

vi.mock('@/shell', () => import('./fakeShell'));

beforeEach(() => fake.reset());
afterEach(cleanup);

/** A SpinRow whose value lives in state, as a tab holds it. */
function Spin(props: {
  min: number;
  max: number;
  step?: number;
  disabled?: boolean;
  start: number;
}) {
  const [value, setValue] = useState(props.start);
  return <SpinRow label="W" value={value} {...props} onChange={setValue} />;
}
const field = () => screen.getByRole('spinbutton') as HTMLInputElement;

describe('SpinRow', () => {
  it.each([
    ['12345', 1, 9999, 10, '9999'],
    ['2.5', 1, 9999, 10, '2.5'],
    ['', 1, 9999, 10, '1'],
    ['-20', -5, 5, 1, '-5'],
    ['3', 10, 5, 1, '10'], // min wins when it exceeds max
  ])('typing %j into [%d, %d] step %d shows %s', (text, min, max, step, shown) => {
    render(<Spin min={min} max={max} step={step} start={min} />);
    fireEvent.change(field(), { target: { value: text } });
    expect(field().value).toBe(shown);
  });

  describe('typed with keys, in a focused field', () => {
    /** The row with its held value beside it. */
    function Held(props: { min: number; max: number; start: number }) {
      const [value, setValue] = useState(props.start);
      return (
        <>
          <SpinRow label="W" {...props} value={value} step={5} onChange={setValue} />
          <output>{Object.is(value, -0) ? '-0' : String(value)}</output>
        </>
      );
    }
    const held = () => document.querySelector('output')!.textContent;

    it.each([
      // [min, max, keys over the selected start value 10, text while typing, held, text after]
      [-90, 500, '-5', '-5', '-5', '-5'],
      [-90, 500, '{Backspace}', '', '0', '0'],
      [1, 9999, '{Backspace}', '1', '1', '1'],
      [-90, 500, '{Backspace}-25', '-25', '-25', '-25'],
      [-90, 500, '-0', '-0', '0', '0'],
      [-80, 80, '-2.5', '-2.5', '-2.5', '-2.5'],
      [-90, 500, '-95', '-90', '-90', '-90'],
      [0, 9999, '-5', '0', '0', '0'],
    ])(
      '[%d, %d]: %j shows %j, holds %s, then shows %j',
      async (min, max, keys, typing, value, after) => {
        render(<Held min={min} max={max} start={10} />);
        const user = userEvent.setup();
        await user.tripleClick(field());
        await user.keyboard(keys);
        expect([field().value, held()]).toEqual([typing, value]);
        await user.tab();
        expect([field().value, held()]).toEqual([after, value]);
      },
    );

    // Key by key from the selected start value 10: the text and the value held after each key.
    // A number field reports a text with no number yet ("-") as '' and "2." as "2".
    it.each([
      ['a negative X below a minimum of 0', 0, 640, ['-', '5', '0'], ['', '0', '0'], [0, 0, 0]],
      ['a negative X in range', -400, 200, ['-', '5', '0'], ['', '-5', '-50'], [0, -5, -50]],
      ['leading zeros', -90, 500, ['0', '0', '7'], ['0', '0', '7'], [0, 0, 7]],
      ['a zero after the sign', -90, 500, ['-', '0', '5'], ['', '-0', '-5'], [0, 0, -5]],
      ['decimals', -90, 500, ['2', '.', '0', '5'], ['2', '2', '2.0', '2.05'], [2, 2, 2, 2.05]],
      ['past the maximum', 1, 99, ['9', '9', '9'], ['9', '99', '99'], [9, 99, 99]],
      ['a sign in a field of minimum 1', 1, 9999, ['-', '5'], ['1', '15'], [1, 15]],
    ])('%s: [%d, %d] typed %j', async (_, min, max, keys, texts, values) => {
      render(<Held min={min} max={max} start={10} />);
      const user = userEvent.setup();
      await user.tripleClick(field());
      const seen: [string, string | null][] = [];
      for (const k of keys) {
        await user.keyboard(k);
        seen.push([field().value, held()]);
      }
      expect(seen).toEqual(texts.map((t, i) => [t, String(values[i])]));
    });

    it('clearing a field of minimum 1 key by key shows the 1 it holds', async () => {
      render(<Held min={1} max={9999} start={205} />);
      const user = userEvent.setup();
      await user.click(field());
      const seen: [string, string | null][] = [];
      for (let i = 0; i < 3; i++) {
        await user.keyboard('{Backspace}');
        seen.push([field().value, held()]);
      }
      expect(seen).toEqual([
        ['20', '20'],
        ['2', '2'],
        ['1', '1'],
      ]);
    });

    it('shows the value again when it changes otherwise while a text is kept', async () => {
      render(<Held min={-90} max={500} start={10} />);
      const user = userEvent.setup();
      await user.tripleClick(field());
      await user.keyboard('-0');
      expect(field().value).toBe('-0');
      fireEvent(field(), new WheelEvent('wheel', { deltaY: -1, bubbles: true, cancelable: true }));
      expect([field().value, held()]).toEqual(['5', '5']);
    });
  });

  it('steps with the arrows and clamps at both ends', async () => {
    render(<Spin min={0} max={25} start={20} />);
    await userEvent.click(screen.getByText('▲'));
    expect(field().value).toBe('25');
    await userEvent.click(screen.getByText('▲'));
    expect(field().value).toBe('25');
    for (let i = 0; i < 3; i++) await userEvent.click(screen.getByText('▼'));
    expect(field().value).toBe('0');
  });

  it('the wheel steps up away from the user, down otherwise, and never scrolls', () => {
    render(<Spin min={0} max={100} step={5} start={50} />);
    const wheel = (deltaY: number) =>
      fireEvent(field(), new WheelEvent('wheel', { deltaY, bubbles: true, cancelable: true }));
    const outer = vi.fn();
    document.addEventListener('wheel', outer);
    expect(wheel(-3)).toBe(false);
    expect(field().value).toBe('55');
    wheel(3);
    wheel(0);
    expect(field().value).toBe('45');
    expect(outer).not.toHaveBeenCalled();
    document.removeEventListener('wheel', outer);
  });

  it('a disabled row keeps its value under wheel and arrows, and still stops the wheel', () => {
    render(<Spin min={0} max={100} start={50} disabled />);
    const ev = new WheelEvent('wheel', { deltaY: -1, bubbles: true, cancelable: true });
    expect(fireEvent(field(), ev)).toBe(false);
    expect(field().value).toBe('50');
    expect(field().disabled).toBe(true);
    expect(screen.getAllByRole('button').every((b) => (b as HTMLButtonElement).disabled)).toBe(
      true,
    );
  });

  it('the wheel calls the current handler after a re-render', () => {
    const first = vi.fn();
    const second = vi.fn();
    const r = render(<SpinRow label="W" value={1} min={0} max={9} step={1} onChange={first} />);
    r.rerender(<SpinRow label="W" value={4} min={0} max={9} step={1} onChange={second} />);
    fireEvent(field(), new WheelEvent('wheel', { deltaY: -1, cancelable: true }));
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith(5);
  });
});

describe('OptionRow', () => {
  it('calls onChange once per click with the negation, on text and box alike', async () => {
    const onChange = vi.fn();
    render(<OptionRow label="Keep original files" checked onChange={onChange} />);
    await userEvent.click(screen.getByText('Keep original files'));
    await userEvent.click(screen.getByRole('checkbox'));
    expect(onChange.mock.calls).toEqual([[false], [false]]);
  });

  it('a disabled row keeps and shows its value', async () => {
    const onChange = vi.fn();
    render(<OptionRow label="One by one" checked disabled onChange={onChange} />);
    await userEvent.click(screen.getByText('One by one'));
    expect(onChange).not.toHaveBeenCalled();
    expect((screen.getByRole('checkbox') as HTMLInputElement).checked).toBe(true);
  });
});

describe('PresetsGroup', () => {
  const pads = { padX: 20, onPadX: vi.fn(), onPadY: vi.fn() };
  it.each([
    ['bottom-right', pads, true],
    ['center', pads, false],
    [null, pads, false],
    ['top-left', {}, false],
  ] as const)('position %s: padding block shown %s', (position, extra, shown) => {
    render(<PresetsGroup position={position} onPosition={vi.fn()} {...extra} />);
    expect(screen.queryByText('Padding') !== null).toBe(shown);
    if (shown) {
      const fields = screen.getAllByRole('spinbutton') as HTMLInputElement[];
      expect(fields.map((f) => [f.value, f.step, f.max])).toEqual([
        ['20', '5', '9999'],
        ['0', '5', '9999'],
      ]);
    }
  });

  it('ticks the chosen preset and reports clicks unless disabled', async () => {
    const onPosition = vi.fn();
    const r = render(<PresetsGroup position="center" onPosition={onPosition} />);
    expect(screen.getByText('Set cutting position:')).toBeTruthy();
    const boxes = screen.getAllByRole('checkbox') as HTMLInputElement[];
    expect(boxes.map((b) => b.checked)).toEqual([false, false, false, false, true]);
    await userEvent.click(screen.getByText('Bottom-Left'));
    expect(onPosition).toHaveBeenCalledWith('bottom-left');
    r.rerender(<PresetsGroup position="center" onPosition={onPosition} disabled />);
    await userEvent.click(screen.getByText('Top-Right'));
    expect(onPosition).toHaveBeenCalledOnce();
  });
});

describe('XyGroup', () => {
  it.each([
    ['', ['X : max 300', 'Y : max 200']],
    ['%', ['X % : max 300 %', 'Y % : max 200 %']],
  ])('labels with unit %j', (unit, labels) => {
    render(
      <XyGroup
        posX={0}
        posY={0}
        minPosX={-5}
        minPosY={0}
        maxPosX={300}
        maxPosY={200}
        onPosX={vi.fn()}
        onPosY={vi.fn()}
        unit={unit}
      />,
    );
    expect(screen.getByText(labels[0])).toBeTruthy();
    expect(screen.getByText(labels[1])).toBeTruthy();
    expect((screen.getAllByRole('spinbutton')[0] as HTMLInputElement).min).toBe('-5');
  });
});

describe('SavedPopup', () => {
  it.each([
    [1, 'Image Saved'],
    [0, 'Images Saved'],
    [7, 'Images Saved'],
  ])('count %d reads %s', (count, caption) => {
    render(<SavedPopup count={count} onClose={vi.fn()} />);
    expect(screen.getByText(String(count))).toBeTruthy();
    expect(screen.getByText(caption)).toBeTruthy();
  });
});

describe('ImageList', () => {
  const list = [img('/p/a.png', 10, 20), img('/p/b.png', 30, 40)];
  const props = { selectedIndex: 1, active: true, onSelect: vi.fn(), onDropFiles: vi.fn() };

  it('shows the empty state', () => {
    render(<ImageList images={[]} {...props} />);
    expect(screen.getByText('Drop images here')).toBeTruthy();
  });

  it('lists entries with their sizes, the selection and the MASTER badge', async () => {
    const onSelect = vi.fn();
    render(<ImageList images={list} {...props} onSelect={onSelect} masterIndex={0} />);
    const items = document.querySelectorAll('.image-list__item');
    expect([...items].map((i) => i.textContent)).toEqual(['a.png [10x20]MASTER', 'b.png [30x40]']);
    expect(items[1].classList.contains('image-list__item--active')).toBe(true);
    expect(items[0].querySelector('.image-list__master-badge')).not.toBeNull();
    await userEvent.click(items[0]);
    expect(onSelect).toHaveBeenCalledWith(0);
  });

  it('outlines while files hover and ends its subscription when unmounted', async () => {
    const r = render(<ImageList images={[]} {...props} />);
    await act(async () => {});
    const el = () => document.querySelector('.image-list')!;
    act(() => fake.drag({ type: 'over' }));
    expect(el().classList.contains('drag-over')).toBe(true);
    act(() => fake.drag({ type: 'leave' }));
    expect(el().classList.contains('drag-over')).toBe(false);
    r.unmount();
    expect(fake.dragUnlistens).toBe(1);
  });

  it('ends a subscription that arrives after unmounting', async () => {
    const r = render(<ImageList images={[]} {...props} />);
    r.unmount();
    await act(async () => {});
    expect(fake.dragUnlistens).toBe(1);
    expect(fake.dragHandlers.size).toBe(0);
  });

  it('passes kept paths in dropped order to the handler of the moment', async () => {
    const first = vi.fn();
    const second = vi.fn();
    const r = render(<ImageList images={[]} {...props} onDropFiles={first} />);
    await act(async () => {});
    r.rerender(<ImageList images={[]} {...props} onDropFiles={second} />);
    act(() => fake.drag({ type: 'drop', paths: ['/x/b.GIF', '/x/a.txt', '/x/c.xpm', '/x.d/e'] }));
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledWith(['/x/b.GIF', '/x/c.xpm']);
  });
});
