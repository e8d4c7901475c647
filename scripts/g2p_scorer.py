#!/usr/bin/env python3
# The guesser's judge: a small Transformer encoder that reads a word's letters once and gives,
# for each letter, three frames of phoneme probabilities (CTC, with a blank); a candidate
# pronunciation is scored by the probability of all the frame paths that spell it. Trained on
# the dictionary's words (with stress digits), tuned against the n-gram model's candidates,
# packed for ext/g2p/scorer.cpp. Run through scripts/train-g2p-scorer.sh.
#
#   g2p_scorer.py split DICTIONARY DERIVED WORKDIR [--hold-out SET]
#                                                      word lists: train, dev, held out
#   g2p_scorer.py train WORKDIR [--epochs N] [--limit N] [--threads N] [--list-folds N]
#   g2p_scorer.py folds WORKDIR [--count N]            the first folds of the training words,
#                                                      each with the words its n-gram model
#                                                      must not see
#   g2p_scorer.py listwise WORKDIR CANDIDATES [--epochs N] [--list-folds N] ...
#                                                      fine-tuned on those folds' words to
#                                                      choose among the n-gram model's candidates
#   g2p_scorer.py tune WORKDIR CANDIDATES [--model PT] the weights of the two scores, on dev
#   g2p_scorer.py pack WORKDIR OUT [--model PT]        the weights file, fp16
#   g2p_scorer.py fixture OUT_BIN OUT_TXT              a tiny random model and its outputs
import argparse
import hashlib
import json
import math
import os
import random
import shutil
import struct
import sys
import time

MAGIC = b"TQSCORE1"
FRAMES = 3  # CTC frames per letter
MAX_DISTANCE = 32  # positions from either end, learned, clamped beyond
SEED = 20270101
FOLDS = 10  # of the training words, for the n-gram candidates and the judge's listwise stage


def fnv1a(word):
    h = 2166136261
    for b in word.encode("latin-1"):
        h ^= b
        h = (h * 16777619) & 0xFFFFFFFF
    return h


def strip_marks(word):
    out, i = [], 0
    while i < len(word):
        if word[i] == "(" and i + 2 < len(word) and word[i + 1].isdigit() and word[i + 2] == ")":
            i += 3
            continue
        out.append(word[i])
        i += 1
    return "".join(out)


def read_lexicon(path):
    # As ext/g2p/lexicon.cpp reads it: lines that begin with a capital letter, word, two blanks.
    entries = {}
    with open(path, "rb") as f:
        for raw in f:
            line = raw.decode("latin-1").rstrip("\n").rstrip("\r")
            if not line or not ("A" <= line[0] <= "Z"):
                continue
            gap = line.find("  ")
            if gap < 0:
                continue
            field = line[gap + 2 :].split("  ")[0]
            symbols = field.split()
            if not symbols:
                continue
            entries.setdefault(strip_marks(line[:gap]), []).append(symbols)
    return entries


def is_dev(word):
    # A fortieth of the words, none of the random tenth (hash % 10 == 0).
    return fnv1a(word) % 40 == 1


def cmd_split(args):
    lexicon = read_lexicon(args.dictionary)
    derived = set(l.strip() for l in open(args.derived, encoding="latin-1") if l.strip())
    train, dev, held = [], [], []
    for word in lexicon:
        tenth = fnv1a(word) % 10 == 0
        if (args.hold_out in ("tenth", "both") and tenth) or \
                (args.hold_out in ("derived", "both") and word in derived):
            held.append(word)
        elif is_dev(word):
            dev.append(word)
        else:
            train.append(word)
    os.makedirs(args.workdir, exist_ok=True)
    shutil.copyfile(args.dictionary, os.path.join(args.workdir, "dictionary"))
    for name, words in (("train", train), ("dev", dev), ("held", held)):
        with open(os.path.join(args.workdir, name + ".txt"), "w", encoding="latin-1") as f:
            f.writelines(w + "\n" for w in words)
    # The n-gram model that makes the dev candidates sees neither dev nor the test sets.
    with open(os.path.join(args.workdir, "not-train.txt"), "w", encoding="latin-1") as f:
        f.writelines(w + "\n" for w in dev + held)
    print(f"split: {len(train)} training words, {len(dev)} dev, {len(held)} held out")


def read_words(path):
    return [l.strip() for l in open(path, encoding="latin-1") if l.strip()]


def fold_of(word, folds=FOLDS):
    # Apart from the split's own residues (hash % 40), so that every fold is a like sample.
    return fnv1a(word) // 40 % folds


def cmd_folds(args):
    # The listwise stage learns where the n-gram model errs from candidates of models that
    # never saw the word: fold i's model is trained on the other folds' training words only.
    work = args.workdir
    lexicon = read_lexicon(os.path.join(work, "dictionary"))
    train = read_words(os.path.join(work, "train.txt"))
    for i in range(args.count):
        fold = [w for w in train if fold_of(w) == i]
        kept = set(w for w in train if fold_of(w) != i)
        with open(os.path.join(work, f"fold-{i}.txt"), "w", encoding="latin-1") as f:
            f.writelines(w + "\n" for w in fold)
        with open(os.path.join(work, f"fold-{i}-not-train.txt"), "w", encoding="latin-1") as f:
            f.writelines(w + "\n" for w in lexicon if w not in kept)
        print(f"fold {i} of {FOLDS}: {len(fold)} words, its n-gram model from {len(kept)}")


def vocabulary(lexicon):
    letters = sorted({c for w in lexicon for c in w})
    phonemes = sorted({p for prons in lexicon.values() for pr in prons for p in pr})
    return letters, phonemes


def build_model(torch, config):
    nn = torch.nn

    class Layer(nn.Module):
        def __init__(self, d, heads, ff, dropout):
            super().__init__()
            self.norm1 = nn.LayerNorm(d)
            self.qkv = nn.Linear(d, 3 * d)
            self.out = nn.Linear(d, d)
            self.norm2 = nn.LayerNorm(d)
            self.ff1 = nn.Linear(d, ff)
            self.ff2 = nn.Linear(ff, d)
            self.heads = heads
            self.drop = nn.Dropout(dropout)

        def forward(self, x, pad):  # x: B T d, pad: B T (True where padding)
            b, t, d = x.shape
            h = self.norm1(x)
            q, k, v = self.qkv(h).view(b, t, 3, self.heads, d // self.heads).permute(2, 0, 3, 1, 4)
            att = (q @ k.transpose(-1, -2)) / math.sqrt(d // self.heads)
            att = att.masked_fill(pad[:, None, None, :], float("-inf")).softmax(-1)
            y = (att @ v).transpose(1, 2).reshape(b, t, d)
            x = x + self.drop(self.out(y))
            h = self.norm2(x)
            return x + self.drop(self.ff2(self.drop(torch.relu(self.ff1(h)))))

    class Scorer(nn.Module):
        def __init__(self, c):
            super().__init__()
            d = c["d"]
            self.c = c
            self.letters = nn.Embedding(c["letters"] + 1, d)
            self.from_start = nn.Embedding(MAX_DISTANCE, d)
            self.from_end = nn.Embedding(MAX_DISTANCE, d)
            self.layers = nn.ModuleList(
                Layer(d, c["heads"], c["ff"], c.get("dropout", 0.1)) for _ in range(c["layers"]))
            self.norm = nn.LayerNorm(d)
            self.output = nn.Linear(d, FRAMES * (c["phonemes"] + 1))

        def forward(self, letters, lengths):  # letters: B T (ids from 1), lengths: B
            b, t = letters.shape
            pos = torch.arange(t)[None, :].expand(b, t)
            pad = pos >= lengths[:, None]
            from_end = (lengths[:, None] - 1 - pos).clamp(0, MAX_DISTANCE - 1)
            x = self.letters(letters) + self.from_start(pos.clamp(max=MAX_DISTANCE - 1)) + \
                self.from_end(from_end)
            for layer in self.layers:
                x = layer(x, pad)
            logits = self.output(self.norm(x))  # B T F*(P+1)
            return logits.view(b, t * FRAMES, -1).log_softmax(-1)

    return Scorer(config)


def load_torch(threads):
    import torch

    torch.manual_seed(SEED)
    torch.set_num_threads(threads)
    return torch


def encode_examples(lexicon, words, letters, phonemes):
    li = {c: i + 1 for i, c in enumerate(letters)}
    pi = {p: i + 1 for i, p in enumerate(phonemes)}
    examples = []
    for w in words:
        ids = [li[c] for c in w]
        for pr in lexicon[w]:
            target = [pi[p] for p in pr]
            # CTC needs a frame for each symbol and one between repeats.
            repeats = sum(1 for a, b in zip(target, target[1:]) if a == b)
            if len(target) + repeats <= FRAMES * len(ids):
                examples.append((ids, target))
    return examples


def batches(torch, examples, size, rng):
    order = sorted(range(len(examples)), key=lambda i: (len(examples[i][0]), rng.random()))
    groups = [order[i : i + size] for i in range(0, len(order), size)]
    rng.shuffle(groups)
    for g in groups:
        yield collate(torch, [examples[i] for i in g])


def collate(torch, items):
    t = max(len(ids) for ids, _ in items)
    letters = torch.zeros(len(items), t, dtype=torch.long)
    for k, (ids, _) in enumerate(items):
        letters[k, : len(ids)] = torch.tensor(ids)
    lengths = torch.tensor([len(ids) for ids, _ in items])
    targets = torch.tensor([p for _, tg in items for p in tg], dtype=torch.long)
    target_lengths = torch.tensor([len(tg) for _, tg in items])
    return letters, lengths, targets, target_lengths


def cmd_train(args):
    torch = load_torch(args.threads)
    work = args.workdir
    lexicon = read_lexicon(os.path.join(work, "dictionary"))
    letters, phonemes = vocabulary(lexicon)
    words = [l.strip() for l in open(os.path.join(work, "train.txt"), encoding="latin-1") if l.strip()]
    dev = [l.strip() for l in open(os.path.join(work, "dev.txt"), encoding="latin-1") if l.strip()]
    if args.limit:
        words, dev = words[: args.limit], dev[: max(1, args.limit // 10)]
    # The first folds are kept for the listwise stage: there the judge must meet words it
    # has not learnt by heart, as it will meet the words it guesses.
    words = [w for w in words if fold_of(w) >= args.list_folds]
    config = {"letters": len(letters), "phonemes": len(phonemes), "d": args.width,
              "heads": 4, "ff": args.ff, "layers": args.layers, "dropout": args.dropout}
    model = build_model(torch, config)
    weights = sum(p.numel() for p in model.parameters())
    train = encode_examples(lexicon, words, letters, phonemes)
    dev_examples = encode_examples(lexicon, dev, letters, phonemes)
    print(f"train: {len(words)} words, {len(train)} examples; dev {len(dev_examples)}; "
          f"{weights} weights; config {json.dumps(config)}", flush=True)
    rng = random.Random(SEED)
    optimizer = torch.optim.AdamW(model.parameters(), lr=args.lr, weight_decay=args.weight_decay)
    steps_per_epoch = math.ceil(len(train) / args.batch)
    total = steps_per_epoch * args.epochs
    warmup = min(1000, total // 10 + 1)
    schedule = torch.optim.lr_scheduler.LambdaLR(
        optimizer, lambda s: min((s + 1) / warmup, 0.5 * (1 + math.cos(math.pi * min(s, total) / total))))
    ctc = torch.nn.CTCLoss(blank=0, reduction="sum", zero_infinity=True)
    start = time.time()
    for epoch in range(args.epochs):
        model.train()
        loss_sum, n = 0.0, 0
        for letters_b, lengths, targets, target_lengths in batches(torch, train, args.batch, rng):
            logp = model(letters_b, lengths).transpose(0, 1)  # T B C
            loss = ctc(logp, targets, lengths * FRAMES, target_lengths)
            optimizer.zero_grad()
            (loss / len(lengths)).backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            optimizer.step()
            schedule.step()
            loss_sum += loss.item()
            n += len(lengths)
            if args.seconds and time.time() - start > args.seconds:
                break
        dev_loss = evaluate(torch, model, dev_examples, ctc)
        print(f"epoch {epoch + 1}: train loss {loss_sum / max(n, 1):.4f}, dev loss {dev_loss:.4f}, "
              f"{time.time() - start:.0f} s", flush=True)
        torch.save({"config": config, "letters": letters, "phonemes": phonemes,
                    "state": model.state_dict()}, os.path.join(work, "scorer.pt"))
        if args.seconds and time.time() - start > args.seconds:
            break


def evaluate(torch, model, examples, ctc):
    model.eval()
    total, n = 0.0, 0
    with torch.no_grad():
        for i in range(0, len(examples), 512):
            letters_b, lengths, targets, target_lengths = collate(torch, examples[i : i + 512])
            logp = model(letters_b, lengths).transpose(0, 1)
            total += ctc(logp, targets, lengths * FRAMES, target_lengths).item()
            n += len(lengths)
    return total / max(n, 1)


def load_packed_model(torch, work, name="scorer.pt"):
    saved = torch.load(os.path.join(work, name))
    model = build_model(torch, saved["config"])
    # Scored as the run-time code will see it: every weight through half precision.
    model.load_state_dict({k: v.half().float() for k, v in saved["state"].items()})
    model.eval()
    return saved, model


def ctc_costs(torch, model, saved, word, candidates):
    # -ln P(candidate | letters), natural log; inf where a candidate cannot fit the frames.
    li = {c: i + 1 for i, c in enumerate(saved["letters"])}
    pi = {p: i + 1 for i, p in enumerate(saved["phonemes"])}
    if any(c not in li for c in word):
        return [math.inf] * len(candidates)
    ids = torch.tensor([[li[c] for c in word]])
    with torch.no_grad():
        logp = model(ids, torch.tensor([len(word)]))[0]
    out = []
    for cand in candidates:
        if any(p not in pi for p in cand):
            out.append(math.inf)
            continue
        target = torch.tensor([pi[p] for p in cand])
        loss = torch.nn.functional.ctc_loss(
            logp[:, None, :], target[None, :], torch.tensor([logp.shape[0]]),
            torch.tensor([len(cand)]), blank=0, reduction="sum", zero_infinity=False)
        out.append(loss.item())
    return out


def read_candidates(path):
    # "WORD<TAB>COST<TAB>PHONEMES" lines, a word's candidates together, best first.
    words = {}
    for line in open(path, encoding="latin-1"):
        word, cost, phones = line.rstrip("\n").split("\t")
        words.setdefault(word, []).append((int(cost), phones.split()))
    return words


def choose(cands, ngram_weight, ctc_weight, limit, length_weight=0.0):
    # As ext/g2p/judge.cpp chooses.
    best, best_score = None, math.inf
    for k, (cost, phones, nll) in enumerate(cands[:limit]):
        score = ngram_weight * cost * math.log(10) / 1000 + ctc_weight * nll - \
            length_weight * len(phones)
        if score < best_score:
            best, best_score = k, score
    return 0 if best is None else best


def list_examples(lexicon, candidates, words, letters, phonemes, limit):
    # For each word its candidates that the frames can spell (ids, model cost), which of them
    # are right (stress included), and its pronunciations as CTC targets.
    li = {c: i + 1 for i, c in enumerate(letters)}
    pi = {p: i + 1 for i, p in enumerate(phonemes)}
    out = []
    for w in words:
        if w not in candidates or any(c not in li for c in w):
            continue
        ids = [li[c] for c in w]
        refs = set(" ".join(p) for p in lexicon[w])
        cands = []
        for cost, phones in candidates[w][:limit]:
            if any(p not in pi for p in phones):
                continue
            target = [pi[p] for p in phones]
            repeats = sum(1 for a, b in zip(target, target[1:]) if a == b)
            if len(target) + repeats <= FRAMES * len(ids):
                cands.append((target, cost, " ".join(phones) in refs))
        pronunciations = [t for _, t in encode_examples(lexicon, [w], letters, phonemes)]
        out.append((ids, cands, pronunciations))
    return out


def list_loss(torch, model, batch, scale):
    # -ln of the choice's softmax mass on the right candidates, the scores as the run-time
    # choice weighs them; words with no right candidate (or only one candidate) add only
    # their CTC loss, which keeps the judge's costs probabilities.
    t = max(len(ids) for ids, _, _ in batch)
    letters = torch.zeros(len(batch), t, dtype=torch.long)
    for k, (ids, _, _) in enumerate(batch):
        letters[k, : len(ids)] = torch.tensor(ids)
    lengths = torch.tensor([len(ids) for ids, _, _ in batch])
    logp = model(letters, lengths)  # B T C
    rows, targets, target_lengths, costs, slot, right = [], [], [], [], [], []
    listed = []
    for k, (_, cands, _) in enumerate(batch):
        if len(cands) < 2 or not any(r for _, _, r in cands):
            continue
        listed.append(k)
        for j, (target, cost, ok) in enumerate(cands):
            rows.append(k)
            targets.extend(target)
            target_lengths.append(len(target))
            costs.append(cost * math.log(10) / 1000)
            slot.append((len(listed) - 1, j))
            right.append(ok)
    list_part = torch.zeros(())
    if rows:
        index = torch.tensor(rows)
        nll = torch.nn.functional.ctc_loss(
            logp[index].transpose(0, 1), torch.tensor(targets), lengths[index] * FRAMES,
            torch.tensor(target_lengths), blank=0, reduction="none", zero_infinity=True)
        a, b = scale()
        score = -(a * torch.tensor(costs) + b * nll)
        width = max(j for _, j in slot) + 1
        flat = torch.tensor([i * width + j for i, j in slot])
        table = torch.full((len(listed) * width,), float("-inf")).index_put((flat,), score)
        ok = torch.full((len(listed) * width,), float("-inf")).index_put(
            (flat[torch.tensor(right)],), score[torch.tensor(right)])
        table, ok = table.view(len(listed), width), ok.view(len(listed), width)
        list_part = (table.logsumexp(-1) - ok.logsumexp(-1)).sum()
    rows, targets, target_lengths = [], [], []
    for k, (_, _, prons) in enumerate(batch):
        for target in prons:
            rows.append(k)
            targets.extend(target)
            target_lengths.append(len(target))
    ctc_part = torch.zeros(())
    if rows:
        index = torch.tensor(rows)
        ctc_part = torch.nn.functional.ctc_loss(
            logp[index].transpose(0, 1), torch.tensor(targets), lengths[index] * FRAMES,
            torch.tensor(target_lengths), blank=0, reduction="sum", zero_infinity=True)
    return list_part, ctc_part, len(listed)


def cmd_listwise(args):
    torch = load_torch(args.threads)
    work = args.workdir
    saved = torch.load(os.path.join(work, args.start))
    model = build_model(torch, saved["config"])
    model.load_state_dict(saved["state"])
    lexicon = read_lexicon(os.path.join(work, "dictionary"))
    letters, phonemes = saved["letters"], saved["phonemes"]
    candidates = read_candidates(args.candidates)
    words = [w for w in read_words(os.path.join(work, "train.txt")) if fold_of(w) < args.list_folds]
    dev_words = read_words(os.path.join(work, "dev.txt"))
    train = list_examples(lexicon, candidates, words, letters, phonemes, args.candidates_per_word)
    dev = list_examples(lexicon, read_candidates(args.dev_candidates), dev_words, letters,
                        phonemes, args.candidates_per_word) if args.dev_candidates else []
    # The two scores' weights: fixed at the generative judge's tuning (n-gram 1, judge w), or
    # learned beside the judge from there.
    log_ab = torch.nn.Parameter(torch.tensor([0.0, math.log(args.judge_weight)]),
                                requires_grad=args.learn_weights)

    def scale():
        ab = log_ab.exp()
        return ab[0], ab[1]

    listed = sum(1 for _, c, _ in train if len(c) > 1 and any(r for _, _, r in c))
    print(f"listwise: {len(train)} words with candidates, {listed} with a right one among "
          f"two or more; lambda {args.ctc_weight}, judge weight {args.judge_weight}"
          f"{' (learned)' if args.learn_weights else ''}, learning rate {args.lr}, "
          f"training {args.train}", flush=True)
    # What the stage may change: everything, or only the top of the encoder (fewer weights
    # to fit a few thousand words with).
    top = {"all": None, "output": ("norm.", "output."),
           "last": ("norm.", "output.", f"layers.{saved['config']['layers'] - 1}.")}[args.train]
    trained = [p for name, p in model.named_parameters() if top is None or name.startswith(top)]
    for p in model.parameters():
        p.requires_grad_(False)
    for p in trained:
        p.requires_grad_(True)
    groups = [{"params": trained, "weight_decay": args.weight_decay}]
    if args.learn_weights:
        groups.append({"params": [log_ab], "weight_decay": 0.0})
    optimizer = torch.optim.AdamW(groups, lr=args.lr)
    rng = random.Random(SEED)
    steps_per_epoch = math.ceil(len(train) / args.batch)
    total = steps_per_epoch * args.epochs
    schedule = torch.optim.lr_scheduler.LambdaLR(
        optimizer, lambda s: 0.5 * (1 + math.cos(math.pi * min(s, total) / total)))
    start = time.time()

    def dev_report():
        if not dev:
            return ""
        model.eval()
        with torch.no_grad():
            d_list, d_ctc, d_n = 0.0, 0.0, 0
            for i in range(0, len(dev), 256):
                lp, cp, n = list_loss(torch, model, dev[i : i + 256], scale)
                d_list, d_ctc, d_n = d_list + lp.item(), d_ctc + cp.item(), d_n + n
        return f"dev list loss {d_list / max(d_n, 1):.4f}, dev CTC {d_ctc / len(dev):.4f}"

    print(f"before: {dev_report()}", flush=True)
    for epoch in range(args.epochs):
        model.train()
        order = sorted(range(len(train)), key=lambda i: (len(train[i][0]), rng.random()))
        chunks = [order[i : i + args.batch] for i in range(0, len(order), args.batch)]
        rng.shuffle(chunks)
        sums = [0.0, 0.0, 0, 0]
        for chunk in chunks:
            batch = [train[i] for i in chunk]
            list_part, ctc_part, n = list_loss(torch, model, batch, scale)
            loss = (list_part + args.ctc_weight * ctc_part) / len(batch)
            optimizer.zero_grad()
            loss.backward()
            torch.nn.utils.clip_grad_norm_(model.parameters(), 1.0)
            optimizer.step()
            schedule.step()
            sums[0] += list_part.item()
            sums[1] += ctc_part.item()
            sums[2] += n
            sums[3] += len(batch)
            if args.seconds and time.time() - start > args.seconds:
                break
        a, b = (x.item() for x in scale())
        report = f", {sums[3]} words; {dev_report()}" if dev else f", {sums[3]} words"
        print(f"epoch {epoch + 1}: list loss {sums[0] / max(sums[2], 1):.4f}, CTC "
              f"{sums[1] / max(sums[3], 1):.4f}{report}, weights {a:.3f} {b:.3f}, "
              f"{time.time() - start:.0f} s", flush=True)
        torch.save({"config": saved["config"], "letters": letters, "phonemes": phonemes,
                    "state": model.state_dict(), "weights": [a, b]},
                   os.path.join(work, args.out + ".part"))
        os.replace(os.path.join(work, args.out + ".part"), os.path.join(work, args.out))
        if args.seconds and time.time() - start > args.seconds:
            break


def cmd_tune(args):
    torch = load_torch(args.threads)
    work = args.workdir
    saved, model = load_packed_model(torch, work, args.model)
    lexicon = read_lexicon(os.path.join(work, "dictionary"))
    candidates = read_candidates(args.candidates)
    table = []
    for word, cands in candidates.items():
        nll = ctc_costs(torch, model, saved, word, [p for _, p in cands])
        refs = [" ".join(p) for p in lexicon.get(word, [])]
        table.append(([(c, p, n) for (c, p), n in zip(cands, nll)], refs))
    # The costs kept, for looking at choices the tuning does not try.
    with open(os.path.join(work, "dev-costs.tsv"), "w", encoding="latin-1") as f:
        for (word, _), (cands, refs) in zip(candidates.items(), table):
            for k, (c, p, n) in enumerate(cands):
                f.write(f"{word}\t{k}\t{c}\t{n:.6f}\t{int(' '.join(p) in refs)}\t{' '.join(p)}\n")

    def errors(ngram_weight, ctc_weight, limit, length_weight=0.0):
        wrong = 0
        for cands, refs in table:
            k = choose(cands, ngram_weight, ctc_weight, limit, length_weight)
            wrong += " ".join(cands[k][1]) not in refs
        return wrong

    words = len(table)
    oracle = sum(1 for cands, refs in table if any(" ".join(p) in refs for _, p, _ in cands))
    base = errors(1.0, 0.0, 1)
    ctc_only = errors(0.0, 1.0, 64)
    print(f"tune: {words} dev words; n-gram alone {100 * base / words:.2f} % wrong, the judge "
          f"alone {100 * ctc_only / words:.2f} %, best candidate of all {100 * (words - oracle) / words:.2f} %")
    # The first setting of the fewest errors, in this order: fewer candidates, a smaller judge
    # weight, then the length term nearest nothing.
    best = (base, 1.0, 0.0, 1, 0.0)
    for limit in (4, 8, 12, 16):
        for ctc_weight in [x / 10 for x in range(1, 41)]:
            for length_weight in (0.0,):  # others fitted the tuning words, not the tests
                e = errors(1.0, ctc_weight, limit, length_weight)
                if e < best[0]:
                    best = (e, 1.0, ctc_weight, limit, length_weight)
    e, ngram_weight, ctc_weight, limit, length_weight = best
    print(f"tune: n-gram weight {ngram_weight}, judge weight {ctc_weight}, {limit} candidates, "
          f"length weight {length_weight}: {100 * e / words:.2f} % wrong")

    # The judge is asked only where the model's second candidate is within a margin of its
    # first (in the model's cost units): the smallest margin that loses no tuning word.
    def errors_within(margin):
        wrong = asked = 0
        for cands, refs in table:
            close = len(cands) > 1 and cands[1][0] - cands[0][0] <= margin
            asked += close
            k = choose(cands, ngram_weight, ctc_weight, limit, length_weight) if close else 0
            wrong += " ".join(cands[k][1]) not in refs
        return wrong, asked

    margin = math.inf
    if ctc_weight > 0:
        for m in range(500, 20001, 250):
            wrong, asked = errors_within(m)
            if wrong <= e:
                margin = float(m)
                break
    wrong, asked = errors_within(margin)
    print(f"tune: the judge asked within {margin} of the first candidate: for {asked} of {words} "
          f"words, {100 * wrong / words:.2f} % wrong")
    with open(os.path.join(work, "tuning.json"), "w") as f:
        json.dump({"ngram_weight": ngram_weight, "ctc_weight": ctc_weight, "candidates": limit,
                   "length_weight": length_weight, "margin": margin}, f)


def pack(saved, tuning):
    import numpy as np

    c = saved["config"]
    state = saved["state"]
    out = bytearray(MAGIC)
    out += struct.pack("<8I", len(saved["letters"]), len(saved["phonemes"]), c["d"], c["heads"],
                       c["ff"], c["layers"], FRAMES, MAX_DISTANCE)
    out += struct.pack("<2fI2f", tuning["ngram_weight"], tuning["ctc_weight"], tuning["candidates"],
                       tuning.get("length_weight", 0.0), tuning.get("margin", math.inf))
    out += struct.pack("<3I", 0, 0, 0)
    out += bytes(ord(ch) for ch in saved["letters"])
    while len(out) % 4:
        out += b"\0"
    for p in saved["phonemes"]:
        out += p.encode().ljust(8, b"\0")

    def tensor(name):
        nonlocal out
        out += state[name].detach().numpy().astype("<f2").tobytes()

    for name in ("letters.weight", "from_start.weight", "from_end.weight"):
        tensor(name)
    for i in range(c["layers"]):
        for part in ("norm1", "qkv", "out", "norm2", "ff1", "ff2"):
            tensor(f"layers.{i}.{part}.weight")
            tensor(f"layers.{i}.{part}.bias")
    for part in ("norm", "output"):
        tensor(f"{part}.weight")
        tensor(f"{part}.bias")
    return bytes(out)


def cmd_pack(args):
    torch = load_torch(1)
    saved = torch.load(os.path.join(args.workdir, args.model))
    tuning = json.load(open(os.path.join(args.workdir, "tuning.json")))
    data = pack(saved, tuning)
    temp = args.out + ".part"
    with open(temp, "wb") as f:
        f.write(data)
    os.replace(temp, args.out)
    print(f"pack: {len(data)} bytes, sha256 {hashlib.sha256(data).hexdigest()}")


def cmd_fixture(args):
    # A tiny model with random weights, and what it gives for a few words: the unit tests
    # compare the run-time code's frames and candidate costs with these.
    torch = load_torch(1)
    letters = list("ABCDE")
    phonemes = ["AH0", "B", "D", "EH1", "K"]
    # Widths that take every part of the run-time kernels: blocks of 64 and 32 outputs and
    # the rest in eights (qkv 192, inner 104, output 18).
    config = {"letters": 5, "phonemes": 5, "d": 64, "heads": 2, "ff": 104, "layers": 2,
              "dropout": 0.0}
    model = build_model(torch, config)
    with torch.no_grad():
        for p in model.parameters():
            p.copy_(torch.randn_like(p) * 0.2)
    state = {k: v.half().float() for k, v in model.state_dict().items()}
    model.load_state_dict(state)
    model.eval()
    saved = {"config": config, "letters": letters, "phonemes": phonemes, "state": state}
    data = pack(saved, {"ngram_weight": 1.0, "ctc_weight": 0.5, "candidates": 8, "margin": 3000.0})
    with open(args.out_bin, "wb") as f:
        f.write(data)
    cases = [("BAD", [["B", "AH0", "D"], ["B", "EH1", "D"], ["D", "D"]]),
             ("ACE", [["EH1", "K"], ["AH0", "K", "K", "AH0"]]),
             ("E", [["EH1"], ["AH0", "B", "D"]])]
    with open(args.out_txt, "w") as f:
        for word, cands in cases:
            ids = torch.tensor([[letters.index(ch) + 1 for ch in word]])
            with torch.no_grad():
                logp = model(ids, torch.tensor([len(word)]))[0]
            f.write(f"word {word}\n")
            for row in logp.tolist():
                f.write("frame " + " ".join(f"{v:.6f}" for v in row) + "\n")
            for cand, cost in zip(cands, ctc_costs(torch, model, saved, word, cands)):
                f.write(f"cost {cost:.6f} {' '.join(cand)}\n")


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("split")
    p.add_argument("dictionary")
    p.add_argument("derived")
    p.add_argument("workdir")
    p.add_argument("--hold-out", choices=("tenth", "derived", "both", "none"), default="none",
                   help="the benchmark's test set the judge must not see")
    p = sub.add_parser("train")
    p.add_argument("workdir")
    p.add_argument("--epochs", type=int, default=12)
    p.add_argument("--limit", type=int, default=0)
    p.add_argument("--seconds", type=float, default=0)
    p.add_argument("--threads", type=int, default=6)
    p.add_argument("--list-folds", type=int, default=0,
                   help="training-word folds kept from this stage for the listwise one")
    p.add_argument("--width", type=int, default=128)
    p.add_argument("--ff", type=int, default=256)
    p.add_argument("--layers", type=int, default=4)
    p.add_argument("--batch", type=int, default=128)
    p.add_argument("--lr", type=float, default=2e-3)
    p.add_argument("--dropout", type=float, default=0.1)
    p.add_argument("--weight-decay", type=float, default=0.01)
    p = sub.add_parser("folds")
    p.add_argument("workdir")
    p.add_argument("--count", type=int, default=1, help="folds wanted, the first ones")
    p = sub.add_parser("listwise")
    p.add_argument("workdir")
    p.add_argument("candidates", help="the n-gram candidates of the training words (by folds)")
    p.add_argument("--dev-candidates", default="")
    p.add_argument("--start", default="scorer.pt", help="the generative judge, in WORKDIR")
    p.add_argument("--out", default="listwise.pt")
    p.add_argument("--epochs", type=int, default=3)
    p.add_argument("--seconds", type=float, default=0)
    p.add_argument("--threads", type=int, default=1)
    p.add_argument("--batch", type=int, default=64)
    p.add_argument("--lr", type=float, default=2e-4)
    p.add_argument("--weight-decay", type=float, default=0.01)
    p.add_argument("--ctc-weight", type=float, default=0.2, help="lambda: CTC loss beside")
    p.add_argument("--judge-weight", type=float, default=0.5)
    p.add_argument("--learn-weights", action="store_true")
    p.add_argument("--train", choices=("all", "last", "output"), default="all",
                   help="the weights it changes: all, the last layer and the output, the output")
    p.add_argument("--candidates-per-word", type=int, default=16)
    p.add_argument("--list-folds", type=int, default=1,
                   help="the training-word folds the generative stage left out")
    p = sub.add_parser("tune")
    p.add_argument("workdir")
    p.add_argument("candidates")
    p.add_argument("--threads", type=int, default=6)
    p.add_argument("--model", default="scorer.pt")
    p = sub.add_parser("pack")
    p.add_argument("workdir")
    p.add_argument("out")
    p.add_argument("--model", default="scorer.pt")
    p = sub.add_parser("fixture")
    p.add_argument("out_bin")
    p.add_argument("out_txt")
    args = parser.parse_args()
    {"split": cmd_split, "folds": cmd_folds, "train": cmd_train, "listwise": cmd_listwise,
     "tune": cmd_tune, "pack": cmd_pack, "fixture": cmd_fixture}[args.command](args)


if __name__ == "__main__":
    main()
