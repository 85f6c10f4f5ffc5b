dog
cat
