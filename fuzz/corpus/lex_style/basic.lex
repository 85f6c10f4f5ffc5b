$control: 1
lex:
{
  define: letter "[A-Za-z]"
  token: WORD "{letter}+"
  token: MARKUP "^#.*$"
  token: EOS "[.?!]+"
  token: EOP "\n\n+"
  token: NEWLINE "\n"
  token: WHITE "[ \t]+"
  token: PUNCT "[^A-Za-z.?! \t\n]"
}
$$
