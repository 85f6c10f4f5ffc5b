$control: 1
lex:
{
  token: WORD "[a-z]+$"
  token: EOS "."
  token: WHITE " "
}
$$
