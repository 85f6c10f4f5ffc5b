$control: 1
lex:
{
  token: WORD "(a|b"
  token: EOS "[]"
}
$$
