function files = plot_results(results_dir, out_dir)
% PLOT_RESULTS  Draw the benchmark tables as PNG charts, without a display.
%
%   plot_results                     reads bench/results/full-*.md and
%                                    writes the charts into bench/results/
%   plot_results(RESULTS, OUT)       reads RESULTS/full-*.md, writes to OUT
%   FILES = plot_results(...)        the paths of the charts written
%
%   Each chart takes its table from the newest result file that has it (the
%   date and time in the file name order them), and names that file:
%     large_values_buffered.png, large_values_direct.png
%                     push and pop GB/s of every row of the large-value
%                     table: the stream types of nubrel_store, the disk's
%                     limit (pwrite/pread, fio) and STXXL, with lines at the
%                     fastest limit row and the fastest STXXL row
%     overlap.png     per stream type and I/O mode, the measured time of the
%                     two sweeps beside perfect overlap (max(compute, I/O)),
%                     no overlap (compute + I/O) and the per-sweep bound, all
%                     over max(compute, I/O)
%     memory.png      peak resident memory at each quarter of the volume
%                     pushed, per pool, beside the pool's size
%   Octave draws with its gnuplot toolkit into invisible figures and prints
%   through gnuplot's pngcairo terminal (Debian: gnuplot-nox).
%
%   Example (from the top of the tree)
%     octave-cli --eval "addpath('bench'); plot_results"

  here = fileparts(mfilename('fullpath'));
  if nargin < 1 || isempty(results_dir)
    results_dir = fullfile(here, 'results');
  end
  if nargin < 2 || isempty(out_dir)
    out_dir = results_dir;
  end
  setup_headless();
  tables = read_tables(results_dir);
  files = {};
  for mode = {'buffered', 'direct'}
    t = find_table(tables, ['Large values, ' mode{1}]);
    if ~isempty(t)
      files{end+1} = plot_large(t, fullfile(out_dir, ['large_values_' mode{1} '.png'])); %#ok<AGROW>
    end
  end
  t = find_table(tables, 'Overlap:');
  if ~isempty(t)
    files{end+1} = plot_overlap(t, fullfile(out_dir, 'overlap.png'));
  end
  t = find_table(tables, 'Memory:');
  if ~isempty(t)
    files{end+1} = plot_memory(t, fullfile(out_dir, 'memory.png'));
  end
  if isempty(files)
    error('plot_results: no benchmark table in %s/full-*.md', results_dir);
  end
  printf('%s\n', files{:});
end

function setup_headless()
  if ~any(strcmp(available_graphics_toolkits(), 'gnuplot')) || isempty(file_in_path(getenv('PATH'), 'gnuplot'))
    error('plot_results: needs gnuplot (Debian: apt-get install gnuplot-nox)');
  end
  warning('off', 'Octave:gnuplot-graphics');
  graphics_toolkit('gnuplot');
  set(0, 'defaultfigurevisible', 'off');
  set(0, 'defaulttextinterpreter', 'none');
end

function tables = read_tables(results_dir)
% Every Markdown table of the result files, newest file first: title (the
% "### " heading above it), header and rows (cells of text), file.
  listing = dir(fullfile(results_dir, 'full-*.md'));
  names = {listing.name};
  keys = cellfun(@(n) stamp(n), names, 'UniformOutput', false);
  [~, order] = sort(keys);
  tables = {};
  for k = fliplr(order)
    text = fileread(fullfile(results_dir, names{k}));
    sections = regexp(text, '(?m)^### ', 'split');
    for s = sections(2:end)
      lines = strsplit(s{1}, "\n");
      % A table is its header line, the separator line below it and the
      % table lines up to the next header (tables may follow each other
      % without a blank line between them).
      in_table = strncmp(lines, '|', 1);
      separator = ~cellfun(@isempty, regexp(lines, '^\|\s*:?-', 'once'));
      heads = find(in_table(1:end-1) & separator(2:end));
      for j = 1:numel(heads)
        last = heads(j) + 1;
        while last < numel(lines) && in_table(last + 1) && ~(j < numel(heads) && last + 1 == heads(j + 1))
          last = last + 1;
        end
        if last < heads(j) + 2
          continue;
        end
        cells = cellfun(@split_row, lines(heads(j):last), 'UniformOutput', false);
        tables{end+1} = struct('title', strtrim(lines{1}), 'header', {cells{1}}, ...
                               'rows', {vertcat(cells{3:end})}, 'file', names{k}); %#ok<AGROW>
      end
    end
  end
end

function key = stamp(name)
  t = regexp(name, '(\d{8})-(\d{4})', 'tokens', 'once');
  if isempty(t)
    key = '';
  else
    key = [t{1} t{2}];
  end
end

function cells = split_row(row)
  cells = strtrim(strsplit(regexprep(strtrim(row), '^\||\|$', ''), '|'));
end

function t = find_table(tables, title_start)
  t = [];
  for k = 1:numel(tables)
    if strncmp(tables{k}.title, title_start, numel(title_start))
      t = tables{k};
      return;
    end
  end
end

function v = column(t, name)
  k = find(strcmp(t.header, name), 1);
  if isempty(k)
    error('plot_results: table "%s" of %s has no column "%s"', t.title, t.file, name);
  end
  v = str2double(t.rows(:, k));
end

function c = row_colour(label)
  if strncmp(label, 'nubrel_store', 12)
    c = [0.16 0.38 0.68];
  elseif strncmp(label, 'STXXL', 5)
    c = [0.90 0.55 0.10];
  else
    c = [0.55 0.55 0.55];
  end
end

function file = plot_large(t, file)
  labels = t.rows(:, 1);
  n = numel(labels);
  limit_rows = ~strncmp(labels, 'nubrel_store', 12) & ~strncmp(labels, 'STXXL', 5) & ...
               cellfun(@isempty, strfind(labels, 'reverse'));
  stxxl_rows = strncmp(labels, 'STXXL', 5);
  height = 90 + 22 * n;
  f = figure('position', [0 0 1200 height]);
  names = {'push GB/s', 'pop GB/s'};
  mode = regexp(t.title, '^Large values, ([^:]*)', 'tokens', 'once');
  for p = 1:2
    v = column(t, names{p});
    axes('position', [0.30 + 0.36 * (p - 1), 0.10, 0.32, 0.80]);
    hold on;
    for r = 1:n
      if ~isnan(v(r))
        patch([0 v(r) v(r) 0], n + 1 - r + [-0.36 -0.36 0.36 0.36], row_colour(labels{r}), ...
              'edgecolor', 'none');
        text(v(r) + 0.02 * max(v), n + 1 - r, sprintf('%.2f', v(r)));
      end
    end
    reference_line(max(v(limit_rows)), n + 0.75, n, 'k', 'disk limit');
    reference_line(max(v(stxxl_rows)), -0.05, n, [0.85 0.45 0.0], 'best STXXL');
    xlim([0 max(v) * 1.18]);
    ylim([-0.3 n + 1]);
    set(gca, 'ytick', 1:n, 'yticklabel', {});
    if p == 1
      row_labels(labels, max(v) * 1.18);
    end
    title(sprintf('%s: %s', mode{1}, names{p}));
    grid on;
  end
  save_png(f, file, 1200, height);
end

function save_png(f, file, width, height)
% About WIDTH x HEIGHT pixels, through gnuplot's cairo terminal.
  set(f, 'paperunits', 'inches', 'paperposition', [0 0 width height] / 72);
  print(f, file, '-dpngcairo', '-r100', '-F:8');
  close(f);
end

function row_labels(labels, width)
% The row names left of the axes, as text: tick labels would turn the
% underscores of the stream type names into subscripts.
  n = numel(labels);
  for r = 1:n
    text(-0.015 * width, n + 1 - r, labels{r}, 'horizontalalignment', 'right');
  end
end

function reference_line(x, label_y, n, colour, name)
  if ~isempty(x) && ~isnan(x)
    plot([x x], [0.4 n + 0.6], '--', 'color', colour, 'linewidth', 1.5);
    text(x, label_y, sprintf('%s %.2f', name, x), 'color', colour, ...
         'horizontalalignment', 'center');
  end
end

function s = shorten(title)
  s = regexprep(title, ': push then pop', ':');
end

function file = plot_overlap(t, file)
  labels = regexprep(t.rows(:, 1), '^nubrel_store ', '');
  io = column(t, 'I/O alone s');
  compute = column(t, 'compute s');
  total = column(t, 'total s');
  bound = column(t, 'bound s');
  best = max(compute, io);
  n = numel(labels);
  f = figure('position', [0 0 1000 80 + 50 * n]);
  axes('position', [0.22 0.14 0.75 0.76]);
  hold on;
  for r = 1:n
    y = n + 1 - r;
    patch([0 1 1 0] * total(r) / best(r), y + [-0.3 -0.3 0.3 0.3], [0.16 0.38 0.68], ...
          'edgecolor', 'none');
    plot(bound(r) / best(r) * [1 1], y + [-0.42 0.42], 'k-', 'linewidth', 2.5);
    text(total(r) / best(r) + 0.03, y, sprintf('%.1f s', total(r)), 'fontsize', 8);
  end
  plot([1 1], [0.4 n + 0.6], '--', 'color', [0.1 0.6 0.1], 'linewidth', 1.5);
  plot(median((compute + io) ./ best) * [1 1], [0.4 n + 0.6], '--', 'color', [0.75 0.1 0.1], ...
       'linewidth', 1.5);
  text(1, n + 0.75, 'perfect overlap', 'fontsize', 8, 'horizontalalignment', 'center');
  text(median((compute + io) ./ best), n + 0.75, 'no overlap', 'fontsize', 8, ...
       'horizontalalignment', 'center');
  xlim([0 max([total ./ best; 2.2]) * 1.1]);
  ylim([0.4 n + 1]);
  set(gca, 'ytick', 1:n, 'yticklabel', {});
  row_labels(labels, max([total ./ best; 2.2]) * 1.1);
  xlabel('time of both sweeps / max(compute, I/O alone); black: per-sweep bound');
  title(sprintf('Overlap of compute and I/O, forward push and reverse pop sweeps  (%s)', t.file), ...
        'fontsize', 9);
  grid on;
  save_png(f, file, 1000, 100 + 50 * n);
end

function file = plot_memory(t, file)
  volume = regexp(t.title, 'pushing ([\d.]+) GiB', 'tokens', 'once');
  volume = str2double(volume{1});
  x = [0 0.25 0.5 0.75 1] * volume;
  cols = {'peak after load MiB', 'peak at 1/4 MiB', 'at 1/2', 'at 3/4', 'at end'};
  f = figure('position', [0 0 900 500]);
  hold on;
  colours = [0.16 0.38 0.68; 0.90 0.55 0.10; 0.1 0.6 0.1; 0.75 0.1 0.1];
  legends = {};
  for r = 1:rows(t.rows)
    y = cellfun(@(c) column_row(t, c, r), cols);
    c = colours(1 + mod(r - 1, rows(colours)), :);
    plot(x, y, '-o', 'color', c, 'linewidth', 2);
    pool = pool_mib(t.rows{r, 1});
    plot(x([1 end]), [pool pool], '--', 'color', c);
    legends(end+1:end+2) = {['pool ' t.rows{r, 1} ': peak RSS'], ['pool ' t.rows{r, 1} ': pool size']};
  end
  set(gca, 'yscale', 'log', 'fontsize', 9);
  xlabel('GiB pushed');
  ylabel('peak resident memory, MiB (log scale)');
  legend(legends, 'location', 'southeast');
  title(sprintf('%s  (%s)', t.title, t.file), 'fontsize', 9);
  grid on;
  save_png(f, file, 900, 500);
end

function v = column_row(t, name, r)
  v = column(t, name);
  v = v(r);
end

function mib = pool_mib(label)
  tok = regexp(label, '([\d.]+)\s*(GiB|MiB)', 'tokens', 'once');
  mib = str2double(tok{1}) * (1 + 1023 * strcmp(tok{2}, 'GiB'));
end
